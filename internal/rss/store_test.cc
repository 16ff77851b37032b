// The store step against a real database, with small chunk bounds: how the
// new posts are cut into inserts, the lines and rows when an insert fails,
// and what the step reports. The lines are captured from standard output.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/rss/store.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/feed_world.h"
#include "tests/support/statement_watch.h"

namespace drumo::rss {
namespace {

using namespace std::chrono_literals;

RSSItem item(std::string title, std::string link, std::string description = "") {
  return {std::move(title), std::move(link), std::move(description), ""};
}

// Items "i0" to "i<n-1>", each with a link of its own.
std::vector<RSSItem> numbered(int n) {
  std::vector<RSSItem> items;
  for (int i = 0; i < n; ++i) items.push_back(item("i" + std::to_string(i), "http://example.com/" + std::to_string(i)));
  return items;
}

// The lines of items as outcomes gives them: S for saved, K for skipped.
std::string lines(const std::vector<RSSItem>& items, const std::string& outcomes) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    out += (outcomes.at(i) == 'S' ? "  Saved post '" : "  Skipping saving post '") + items[i].Title + "'\r\n";
  }
  return out;
}

class StoreTest : public testing::FeedWorld {
 protected:
  void SetUp() override {
    FeedWorld::SetUp();
    feed_ = AddFeed("news", "http://news.example/");
    // Every insert into posts that commits, with the rows it stored.
    Query("CREATE TABLE inserts (n bigserial, posts bigint)");
    Query("CREATE FUNCTION count_insert() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN INSERT INTO inserts (posts) SELECT count(*) FROM stored; RETURN NULL; END $$");
    Query("CREATE TRIGGER count_insert AFTER INSERT ON posts REFERENCING NEW TABLE AS stored "
          "FOR EACH STATEMENT EXECUTE FUNCTION count_insert()");
  }

  struct Stored {
    std::string lines;
    bool ok = false;
  };
  Stored store(const Context& ctx, const std::vector<RSSItem>& items, StoreLimits limits) {
    Stored s;
    std::unique_ptr<database::Batch> batch = db_.Queries().NewBatch(ctx);
    s.lines = testing::CaptureStdout([&] { s.ok = storeItems(ctx, db_.Queries(), *batch, feed_, items, limits); });
    return s;
  }

  // The rows of each insert that committed, in order ("3 1 0"); cleared.
  std::string inserts() {
    std::string got = Query("SELECT coalesce(string_agg(posts::text, ' ' ORDER BY n), '') FROM inserts")[0][0].value_or("");
    Query("DELETE FROM inserts");
    return got;
  }
  // The titles of the stored posts, in title order (two clock readings may
  // be equal, so the order they were stored in cannot be read back).
  std::string titles() {
    return Query("SELECT coalesce(string_agg(title, ',' ORDER BY title), '') FROM posts")[0][0].value_or("");
  }

  database::Feed feed_;
};

// The new posts go out in inserts within both bounds, in document order; a
// post the insert does not return was stored already, and an insert the
// server refuses is sent again one post at a time.
TEST_F(StoreTest, InsertsWithinTheBoundsAndTheirOutcomes) {
  const std::string text(40, 'd');
  struct Case {
    const char* name;
    std::vector<RSSItem> items;
    StoreLimits limits;
    const char* refused;  // the title that a trigger refuses, if any
    const char* want;     // each item's line: S saved, K skipped
    const char* inserts;  // the rows of each insert that committed
    const char* stored;
    bool ok;
  };
  const Case cases[] = {
      {"rows bound", numbered(7), {3, 4 << 20}, nullptr, "SSSSSSS", "3 3 1", "i0,i1,i2,i3,i4,i5,i6", true},
      // 2 + 20 + 40 bytes an item: two fit in 130, the large one goes alone.
      {"bytes bound",
       {item("a0", "http://example.com/0000", text), item("a1", "http://example.com/0001", text),
        item("a2", "http://example.com/0002", std::string(200, 'x')), item("a3", "http://example.com/0003", text),
        item("a4", "http://example.com/0004", text)},
       {1000, 130},
       nullptr,
       "SSSSS",
       "2 1 2",
       "a0,a1,a2,a3,a4",
       true},
      {"a row refused in the second insert", numbered(7), {3, 4 << 20}, "i4", "SSSSKSS", "3 1 1 1",
       "i0,i1,i2,i3,i5,i6", false},
      // Within one insert and across two, the first item of a link (or of a
      // title and description, without one) is kept.
      {"repeats",
       {item("first x", "http://x.example/"), item("first y", "http://y.example/"), item("again x", "http://x.example/"),
        item("show", "", "notes"), item("again y", "http://y.example/"), item("show", "", "notes"),
        item("show", "", "other notes")},
       {3, 4 << 20},
       nullptr,
       "SSKSKKS",
       "2 1 1",
       "first x,first y,show,show",
       true},
      // Sent alone, the second item of a link is stored when the first is
      // refused.
      {"the first of a link refused",
       {item("refused", "http://x.example/"), item("second", "http://x.example/"), item("other", "http://y.example/")},
       {3, 4 << 20},
       "refused",
       "KSS",
       "1 1",
       "other,second",
       false},
  };
  auto ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query("DELETE FROM posts; DELETE FROM inserts; DROP TRIGGER IF EXISTS refuse ON posts");
    if (c.refused != nullptr) {
      Query("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'refused'; END $$");
      Query(std::string("CREATE TRIGGER refuse BEFORE INSERT ON posts FOR EACH ROW WHEN (NEW.title = '") + c.refused +
            "') EXECUTE FUNCTION refuse()");
    }
    Stored s = store(*ctx, c.items, c.limits);
    EXPECT_EQ(s.lines, lines(c.items, c.want));
    EXPECT_EQ(s.ok, c.ok);
    EXPECT_EQ(inserts(), c.inserts);
    EXPECT_EQ(titles(), c.stored);
    if (c.refused != nullptr) continue;
    // Once stored, the same items are one read: no insert, and success.
    s = store(*ctx, c.items, c.limits);
    EXPECT_EQ(s.lines, lines(c.items, std::string(c.items.size(), 'K')));
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(inserts(), "");
  }
}

// While the second of three inserts waits on the server: a cancel or a lost
// connection leaves it unstored and ends the step, and the next store
// stores the rest; a feed deleted meanwhile fails it and every insert after
// it. Every line tells what was stored when it was printed.
TEST_F(StoreTest, WhileAnInsertWaits) {
  struct Case {
    const char* name;
    const char* during;   // run while the insert waits; "cancel" cancels the step's context
    const char* stored;   // after the step
    const char* thenWant; // the lines of a second step, with a fresh context
    const char* thenStored;
  };
  const Case cases[] = {
      {"cancel", "cancel", "i0,i1,i2", "KKKSSSSSS", "i0,i1,i2,i3,i4,i5,i6,i7,i8"},
      {"lost connection",
       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'advisory' AND "
       "datname = current_database()",
       "i0,i1,i2", "KKKSSSSSS", "i0,i1,i2,i3,i4,i5,i6,i7,i8"},
      {"feed deleted", "DELETE FROM feeds", "", "KKKKKKKKK", ""},
  };
  const std::vector<RSSItem> items = numbered(9);
  Query("CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(7); RETURN NEW; END $$");
  Query("CREATE TRIGGER hold BEFORE INSERT ON posts FOR EACH ROW WHEN (NEW.title = 'i4') EXECUTE FUNCTION hold()");
  Result<testing::PGconnPtr> holder = testing::Connect(db_.ConnInfo());
  ASSERT_TRUE(holder) << holder.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::RunSql(holder->get(), "SELECT pg_advisory_lock(7)"));
    auto ctx = Context::Background();
    Stored s;
    std::thread step([&] { s = store(*ctx, items, {3, 4 << 20}); });
    bool waiting = testing::AwaitFirstValue(holder->get(),
                                            "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'advisory' "
                                            "AND datname = current_database()",
                                            "1", 30s);
    EXPECT_TRUE(waiting);
    if (std::string(c.during) == "cancel") {
      ctx->Cancel();
    } else if (waiting) {
      Query(c.during);
    }
    // A step that is still held once it has failed finds the insert after
    // the lock given back.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(testing::RunSql(holder->get(), "SELECT pg_advisory_unlock(7)"));
    step.join();
    EXPECT_EQ(s.lines, lines(items, "SSSKKKKKK"));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(titles(), c.stored);

    s = store(*Context::Background(), items, {3, 4 << 20});
    EXPECT_EQ(s.lines, lines(items, c.thenWant));
    EXPECT_EQ(s.ok, std::string(c.thenStored) != "");
    EXPECT_EQ(titles(), c.thenStored);
    Query("DELETE FROM posts");
  }
}

}  // namespace
}  // namespace drumo::rss
