-- A link is unique within its feed, whatever its length. A btree entry must
-- fit in a third of a page, so the index over the link itself refused every
-- link of more than about 2.7 KB that does not compress, and such an item
-- could never be stored. The index now holds the link's MD5 digest: 32
-- characters for any link. (Two links of one feed with the same digest would
-- count as one; MD5 collisions come only from input crafted for it, and
-- would keep out only the crafting feed's own item.) The new index is built
-- before the old constraint goes and then takes its name, so a repeated link
-- is refused with the same error as before.
CREATE UNIQUE INDEX posts_feed_id_url_digest_key ON posts (feed_id, md5(url));
ALTER TABLE posts DROP CONSTRAINT posts_feed_id_url_key;
ALTER INDEX posts_feed_id_url_digest_key RENAME TO posts_feed_id_url_key;
