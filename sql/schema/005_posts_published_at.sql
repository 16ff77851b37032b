-- Browsing lists posts newest first, then by title, up to a limit. With the
-- posts kept newest first, the server reads them in that order, sorts only
-- the posts that share a publication time by title, and stops at the limit
-- instead of sorting every post of every followed feed. Titles stay out of
-- the index: an index entry must fit in a page, and titles may not.
CREATE INDEX posts_published_at_idx ON posts (published_at DESC);
