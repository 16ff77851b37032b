-- A claim becomes a lease with an owner. The pick writes, beside
-- fetch_claimed_until (now a minute ahead, renewed by the running pass), a
-- token the pass drew (fetch_claim_id); the pass's renewal, marking and
-- give-back act only while the claim bears that token. Without it, a pass
-- whose claim had run out (stalled past it, or answered late) ended the claim
-- another agg had taken on the feed since, or set its last fetch back.
-- The column is NULL until a pick writes it, and adding it rewrites nothing.
--
-- During an upgrade, aggs of the previous version keep running. Their pick
-- claims for 15 minutes and respects the new claims, as the new pick respects
-- theirs (it still takes a claim more than 15 minutes ahead for none, and no
-- less). Their pick leaves fetch_claim_id as it was, so the token of a new
-- pass that has lost its claim could still match a claim an old agg has made
-- since: the new statements therefore act only on a claim that is no further
-- ahead than a new pick writes (the lease), which keeps out an old pick's
-- claim for all but its last minute; a pass that stalled 14 minutes past its
-- lease to meet it can at worst end, that minute early, a claim whose agg is
-- itself past its fetch's 10 minutes. An old agg's marking and give-back act
-- by the feed's id alone, as before, until it is upgraded too.
ALTER TABLE feeds ADD COLUMN fetch_claim_id UUID NULL;

-- Autovacuum once dead rows pass 100 plus 1% of the table: for a few hundred
-- feeds that is about a hundred (the pick then steps over no more than a
-- round's fetches, where waiting for 10,000 let them pile up to many times
-- the live rows, with no autovacuum at all), and for 1,000,000 feeds it
-- stays at about 10,000, as the fleet was tuned to (see
-- 010_feeds_claim_upkeep.sql).
ALTER TABLE feeds SET (
  autovacuum_vacuum_scale_factor = 0.01,
  autovacuum_vacuum_threshold = 100
);
