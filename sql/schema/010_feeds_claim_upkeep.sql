-- Every pass writes its feed's row twice: the claim (fetch_claimed_until)
-- and the marking (last_fetched_at, which ends the claim). The pick walks
-- feeds_last_fetched_at_idx from its start, where the feeds it is after
-- wait, and skips those that others hold; these settings keep that walk
-- shorter, whatever the number of aggs.
--
-- Room on each page for the claim's new row version: the claim changes no
-- indexed column, so with room on the page it is a heap-only update that
-- adds nothing to any index. Without the room (a full page, as a table
-- loaded at once has), the claim writes a new entry into every index of
-- feeds, and its old entry in feeds_last_fetched_at_idx sits at the start of
-- that index, in the walk of every pick, until a vacuum removes it. The
-- setting holds for pages written from now on; it takes nothing away from
-- a concurrent pick, which sees the same row either way.
--
-- The marking does change last_fetched_at, so each one leaves its old index
-- entry dead at the very start of feeds_last_fetched_at_idx (the feed was
-- next in line): the pick steps over every such entry until a vacuum
-- removes them, so its cost grows with the fetches since the last vacuum.
-- By default autovacuum waits for dead rows worth a fifth of the table
-- (200,000 of 1,000,000 feeds); here it comes after 10,000, at most once
-- per autovacuum round (autovacuum_naptime, a minute by default), so the
-- walk stays at the fetches of about one round: some 250 dead entries to an
-- index page. Vacuum takes no lock that a pick or a marking waits for.
ALTER TABLE feeds SET (
  fillfactor = 90,
  autovacuum_vacuum_scale_factor = 0,
  autovacuum_vacuum_threshold = 10000
);
