#include "internal/zone/zoneinfo.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/timestamp.h"

namespace drumo {
namespace {

namespace fs = std::filesystem;

const int64_t kJanuary = DaysFromCivil(2026, 1, 15) * 86400;

// A zone database in a temporary directory: db/Zone/Here is Berlin's zone
// file, db/notes.tab a text file, db/Link a link to Zone/Here, and beside
// db a zone file that no name may reach.
class ZoneDatabaseTest : public ::testing::Test {
 protected:
  ZoneDatabaseTest() {
    char dir[] = "/tmp/drumo-zones-XXXXXX";
    base_ = mkdtemp(dir);
    fs::create_directories(base_ / "db/Zone");
    fs::copy_file("/usr/share/zoneinfo/Europe/Berlin", base_ / "db/Zone/Here");
    fs::copy_file("/usr/share/zoneinfo/Europe/Berlin", base_ / "outside");
    fs::copy_file("/usr/share/zoneinfo/zone.tab", base_ / "db/notes.tab");
    fs::create_symlink("Zone/Here", base_ / "db/Link");
  }
  ~ZoneDatabaseTest() override { fs::remove_all(base_); }

  fs::path base_;
};

TEST_F(ZoneDatabaseTest, FindsOnlyZoneFilesInsideTheDirectory) {
  ZoneDatabase db((base_ / "db").string());
  struct Case {
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {"Zone/Here", true},
      {"Link", true},
      {"./Zone/Here", true},
      {"Zone", false},
      {"notes.tab", false},
      {"Missing", false},
      {"", false},
      {"../outside", false},
      {"Zone/../../outside", false},
      {"Zone/../Zone/Here", false},
      {"..", false},
      {(base_ / "db/Zone/Here").string(), false},
      {std::string("Zone/Here\0../../outside", 23), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZoneRules* rules = db.Find(c.name);
    EXPECT_EQ(rules != nullptr, c.found);
    if (rules != nullptr) {
      EXPECT_EQ(rules->At(kJanuary), (LocalTimeType{3600, false, "CET"}));
    }
  }
}

TEST_F(ZoneDatabaseTest, ReadsEachZoneOnce) {
  ZoneDatabase db((base_ / "db").string());
  const ZoneRules* first = db.Find("Zone/Here");
  ASSERT_NE(first, nullptr);
  fs::remove(base_ / "db/Zone/Here");
  EXPECT_EQ(db.Find("Zone/Here"), first);
  EXPECT_EQ(first->At(kJanuary).abbreviation, "CET");
}

// Names that are no zone are remembered, but no more than kUnknownLimit of
// them: past it the remembered ones are forgotten, and a zone file that
// appeared meanwhile is then found.
TEST_F(ZoneDatabaseTest, RemembersABoundedNumberOfUnknownNames) {
  ZoneDatabase db((base_ / "db").string());
  EXPECT_EQ(db.Find("Later"), nullptr);
  fs::copy_file("/usr/share/zoneinfo/Europe/Berlin", base_ / "db/Later");
  EXPECT_EQ(db.Find("Later"), nullptr);
  for (size_t i = 0; i < ZoneDatabase::kUnknownLimit; ++i) {
    EXPECT_EQ(db.Find("Unknown/" + std::to_string(i)), nullptr);
  }
  const ZoneRules* later = db.Find("Later");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->At(kJanuary).abbreviation, "CET");
}

}  // namespace
}  // namespace drumo
