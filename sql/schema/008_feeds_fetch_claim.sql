-- Several aggs may share one database. The statement that picks the next
-- feed also claims it until fetch_claimed_until, by the server's clock, and
-- skips every feed whose claim has not run out; a claim that runs out (its
-- agg died mid-fetch) lets the feed come back. Recording a fetch, that is any
-- update of last_fetched_at, ends the claim at that moment. Ending it at the
-- moment rather than clearing it keeps the feed from a pick that began
-- before: such a pick may meet the row only after the fetch was recorded, when
-- the order it read is no longer true, and its recheck of the claim then
-- still sees a claim that ended after it began.
ALTER TABLE feeds ADD COLUMN fetch_claimed_until TIMESTAMPTZ NULL;

CREATE FUNCTION feeds_end_fetch_claim() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.fetch_claimed_until := now();
  RETURN NEW;
END
$$;

CREATE TRIGGER feeds_end_fetch_claim BEFORE UPDATE OF last_fetched_at ON feeds
  FOR EACH ROW EXECUTE FUNCTION feeds_end_fetch_claim();
