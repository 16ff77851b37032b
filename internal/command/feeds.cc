// "feeds": lists every feed with its URL and the name of the user who added it.
//
// The listing runs in one read-only transaction on one connection, so it
// needs a single server connection behind any pooler and sees one snapshot.
// The feeds are read a block at a time as they arrive. The owners of a block
// that are not known yet are looked up together, in one statement sent
// after the block's last feed, before the next block is asked for; within
// the snapshot every lookup of the same owner would see the same row, so the
// name found first serves every later feed of that owner. The lines of a
// block wait for its lookup and are printed, in the order of the feeds,
// once it is in: the listing holds one block's lines and a bounded table of
// owners (kMaxOwners, far more than the few people who add feeds usually
// number, forgotten when full between two blocks), never the list of feeds.
// When reading the feeds fails midway, the lines of the feeds read before
// the failure have been printed when the command reports it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/handlers.h"
#include "internal/common/context.h"
#include "internal/common/format.h"
#include "internal/common/text.h"

namespace drumo::command {

namespace {

// Owners remembered at most.
constexpr size_t kMaxOwners = 25000;
// Owners asked for in one statement at most: as many as a block of feeds
// holds, so that one statement serves a block.
constexpr size_t kMaxAsked = 1000;

// The owners met and what each shows: a name, "Unknown", or nothing yet
// while its lookup is on its way. An open-addressing table of identifiers,
// each with where its name starts in one string of names (shown names hold
// no NUL byte, so each ends at one).
class Owners {
 public:
  size_t Size() const { return used_; }
  /// The owner's entry, added as pending when it is new (*added says so).
  /// An entry stays where it is until the next Find.
  size_t Find(const UUID& id, bool* added) {
    if ((used_ + 1) * 5 > slots_.size() * 4) grow();
    size_t at = slot(id);
    *added = slots_[at].name == kEmpty;
    if (*added) {
      slots_[at] = Slot{id, kPending};
      ++used_;
    }
    return at;
  }
  /// Where the entry for id is now.
  size_t At(const UUID& id) const { return slot(id); }
  bool Pending(size_t at) const { return slots_[at].name == kPending; }
  bool Known(size_t at) const { return slots_[at].name < kPending; }
  std::string_view Shown(size_t at) const { return names_.c_str() + slots_[at].name; }
  void Learn(size_t at, std::string_view shown) {
    slots_[at].name = names_.size();
    names_ += shown;
    names_ += '\0';
  }
  /// Forgets every owner, keeping the room they took.
  void Clear() {
    std::ranges::fill(slots_, Slot{});
    used_ = 0;
    names_.clear();
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX, kPending = UINT64_MAX - 1;
  struct Slot {
    UUID id;
    uint64_t name = kEmpty;  // kEmpty, kPending, or where the shown name starts in names_
  };

  size_t slot(const UUID& id) const {
    // Identifiers may be random or numbered: every byte counts (MurmurHash3's
    // finalizer takes every input bit to every output bit).
    uint64_t high, low;
    std::memcpy(&high, id.bytes.data(), 8);
    std::memcpy(&low, id.bytes.data() + 8, 8);
    uint64_t h = high * 0x9E3779B97F4A7C15ULL ^ low;
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDULL;
    h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    const size_t mask = slots_.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      if (slots_[at].name == kEmpty || slots_[at].id == id) return at;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.name != kEmpty) slots_[slot(s.id)] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::string names_;
};

}  // namespace

CommandHandler feedsCommand() {
  return [](state::State& state) -> Status {
    auto ctx = Context::Background();
    Result<database::Queries> db = state.Database->ReadOnly(*ctx);
    if (!db) return db.error();
    Status listed;
    {
      OutputBlocks out;
      Owners owners;
      // Feeds are shared: their names and URLs, and the owners' names, were
      // chosen by other people.
      struct Line {
        std::string name, url;
        UUID owner;
      };
      // In feed order, from the first line whose owner is still pending. A
      // deque keeps its elements in place as lines are added and printed.
      std::deque<Line> waiting;
      // The pending owners not asked for yet.
      std::vector<UUID> unasked;
      auto print = [](std::string_view name, std::string_view url, std::string_view owner) {
        Printf("* %s [%s] (%s)\n", {name, url, owner});
      };
      auto printKnown = [&] {
        while (!waiting.empty()) {
          const Line& line = waiting.front();
          const size_t at = owners.At(line.owner);
          if (!owners.Known(at)) return;
          print(line.name, line.url, owners.Shown(at));
          waiting.pop_front();
        }
      };
      std::unique_ptr<database::Batch> lookups = db->NewBatch(*ctx);
      // Learns the owners asked for: those found by their names, the others
      // (not found, or all of them when the lookup failed) as "Unknown", for
      // a feed whose owner cannot be read is still listed.
      auto learn = [&](const std::vector<UUID>& asked,
                       const Result<std::vector<database::GetUserNamesByIdsRow>>& found) {
        if (found) {
          for (const database::GetUserNamesByIdsRow& user : *found) {
            const size_t at = owners.At(user.ID);
            if (owners.Pending(at)) owners.Learn(at, TerminalSafe(user.Name));
          }
        }
        for (const UUID& id : asked) {
          const size_t at = owners.At(id);
          if (owners.Pending(at)) owners.Learn(at, "Unknown");
        }
        printKnown();
      };
      // Asks for the owners gathered, in one statement.
      auto lookUp = [&] {
        if (unasked.empty()) return;
        db->GetUserNamesByIds(*lookups, unasked, [&learn, asked = unasked](auto found) { learn(asked, found); });
        unasked.clear();
      };
      listed = db->GetAllFeeds(*ctx, [&](const database::Feed& feed, bool lastArrived) -> Status {
        // Nothing waits between two blocks: a full table is forgotten there.
        if (waiting.empty() && owners.Size() >= kMaxOwners) owners.Clear();
        bool added;
        const size_t at = owners.Find(feed.UserID, &added);
        if (waiting.empty() && owners.Known(at)) {
          print(TerminalSafe(feed.Name), TerminalSafe(feed.Url), owners.Shown(at));
        } else {
          waiting.push_back(Line{TerminalSafe(feed.Name), TerminalSafe(feed.Url), feed.UserID});
          if (added) unasked.push_back(feed.UserID);
        }
        if (lastArrived || unasked.size() == kMaxAsked) lookUp();
        return {};
      });
      // A feed that cannot be read ends the listing before its block's last.
      lookUp();
      lookups->Wait();
    }
    return listed;
  };
}

}  // namespace drumo::command
