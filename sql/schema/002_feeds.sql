CREATE TABLE feeds (
  id UUID PRIMARY KEY,
  created_at TIMESTAMPTZ NOT NULL,
  updated_at TIMESTAMPTZ NOT NULL,
  name TEXT NOT NULL,
  url TEXT NOT NULL UNIQUE,
  user_id UUID NOT NULL REFERENCES users ON DELETE CASCADE,
  last_fetched_at TIMESTAMPTZ NULL
);

-- The scrape pass picks the feed that has waited longest, never-fetched first.
CREATE INDEX feeds_last_fetched_at_idx ON feeds (last_fetched_at ASC NULLS FIRST);
