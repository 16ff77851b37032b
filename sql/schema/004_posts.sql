CREATE TABLE posts (
  id UUID PRIMARY KEY,
  created_at TIMESTAMPTZ NOT NULL,
  updated_at TIMESTAMPTZ NOT NULL,
  title TEXT NOT NULL,
  url TEXT NOT NULL,
  description TEXT NOT NULL,
  published_at TIMESTAMPTZ NULL,
  feed_id UUID NOT NULL REFERENCES feeds ON DELETE CASCADE,
  UNIQUE (feed_id, url)
);

-- Browsing reads a feed's newest posts first.
CREATE INDEX posts_feed_id_published_at_idx ON posts (feed_id, published_at DESC);
