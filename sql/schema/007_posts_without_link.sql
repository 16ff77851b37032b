-- An item without a link is told apart by its title and description. The
-- index over the link digest made every link-less item of a feed one item,
-- so only the first of them was ever stored. That index now covers the items
-- that have a link, under the same name, so a repeated link is refused with
-- the same error as before; an item whose link is empty is one item per
-- title and description. Each text has a digest of its own, so that moving
-- text between the two never makes another item look the same. A feed holds
-- at most one link-less post so far, so every stored row fits both indexes.
CREATE UNIQUE INDEX posts_feed_id_url_digest_key ON posts (feed_id, md5(url)) WHERE url <> '';
ALTER INDEX posts_feed_id_url_key RENAME TO posts_feed_id_url_any_key;
ALTER INDEX posts_feed_id_url_digest_key RENAME TO posts_feed_id_url_key;
DROP INDEX posts_feed_id_url_any_key;
CREATE UNIQUE INDEX posts_feed_id_content_key ON posts (feed_id, md5(title), md5(description)) WHERE url = '';
