-- Deleting a user deletes its feeds and follows, and deleting a feed its
-- follows and posts. Each cascade looks the rows up by the referring column;
-- without an index every deleted row meant a scan of the whole table, so
-- reset grew with the square of the rows. follows (user_id, feed_id) and the
-- posts indexes that begin with feed_id serve the other two lookups.
CREATE INDEX feeds_user_id_idx ON feeds (user_id);
CREATE INDEX follows_feed_id_idx ON follows (feed_id);
