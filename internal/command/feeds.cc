// "feeds": lists every feed with its URL and the name of the user who added it.
//
// The listing runs in one read-only transaction on one connection, so it
// needs a single server connection behind any pooler and sees one snapshot.
// The feeds are read a block at a time as they arrive and each owner is
// looked up once, in a batch between the blocks: within the snapshot every
// lookup of the same owner would see the same row, so the name found first
// serves every later feed of that owner. The listing holds the owners' names
// and the lines waiting for a lookup, never the list of feeds. Each line is
// printed once its owner is known, in the order of the feeds. When reading
// the feeds fails midway, the lines of the feeds read before the failure
// have been printed when the command reports it.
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

// The owners met so far and what each shows: a name, "Unknown", or nothing
// yet while its lookup is on its way. An open-addressing table over one
// string of names, so a listing where every feed has its own owner costs a
// few dozen bytes per owner.
class Owners {
 public:
  enum class State : uint8_t { kEmpty, kPending, kKnown };

  /// The owner's entry, added as pending when it is new; false in *added
  /// when it was there already.
  size_t Find(const UUID& id, bool* added) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    size_t at = slot(id);
    *added = slots_[at].state == State::kEmpty;
    if (*added) {
      slots_[at] = Slot{id, 0, 0, State::kPending};
      ++used_;
    }
    return at;
  }
  bool Known(size_t at) const { return slots_[at].state == State::kKnown; }
  std::string_view Shown(size_t at) const { return std::string_view(names_).substr(slots_[at].at, slots_[at].size); }
  void Learn(size_t at, std::string_view shown) {
    slots_[at].at = static_cast<uint32_t>(names_.size());
    slots_[at].size = static_cast<uint32_t>(shown.size());
    slots_[at].state = State::kKnown;
    names_ += shown;
  }
  /// Where the entry for id is now (it moves when the table grows).
  size_t At(const UUID& id) const { return slot(id); }

 private:
  struct Slot {
    UUID id;
    uint32_t at = 0, size = 0;  // the shown name in names_
    State state = State::kEmpty;
  };

  size_t slot(const UUID& id) const {
    // Identifiers may be random or numbered: every byte counts.
    uint64_t high, low;
    std::memcpy(&high, id.bytes.data(), 8);
    std::memcpy(&low, id.bytes.data() + 8, 8);
    // (MurmurHash3's finalizer: every input bit reaches every output bit.)
    uint64_t h = high * 0x9E3779B97F4A7C15ULL ^ low;
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDULL;
    h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    const size_t mask = slots_.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      if (slots_[at].state == State::kEmpty || slots_[at].id == id) return at;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.state != State::kEmpty) slots_[slot(s.id)] = s;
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
      std::deque<Line> waiting;  // in feed order, the first one's owner still pending
      auto print = [](std::string_view name, std::string_view url, std::string_view owner) {
        Printf("* %s [%s] (%s)\n", {name, url, owner});
      };
      auto printKnown = [&] {
        while (!waiting.empty() && owners.Known(owners.At(waiting.front().owner))) {
          const Line& line = waiting.front();
          print(line.name, line.url, owners.Shown(owners.At(line.owner)));
          waiting.pop_front();
        }
      };
      std::unique_ptr<database::Batch> lookups = db->NewBatch(*ctx);
      listed = db->GetAllFeeds(*ctx, [&](const database::Feed& feed) -> Status {
        bool added;
        size_t at = owners.Find(feed.UserID, &added);
        if (waiting.empty() && owners.Known(at)) {
          print(TerminalSafe(feed.Name), TerminalSafe(feed.Url), owners.Shown(at));
          return {};
        }
        waiting.push_back({TerminalSafe(feed.Name), TerminalSafe(feed.Url), feed.UserID});
        if (added) {
          db->GetUserById(*lookups, feed.UserID, [&, id = feed.UserID](Result<database::User> owner) {
            // A feed whose owner cannot be read is still listed.
            owners.Learn(owners.At(id), owner ? TerminalSafe(owner->Name) : "Unknown");
            printKnown();
          });
        }
        return {};
      });
      lookups->Wait();
    }
    return listed;
  };
}

}  // namespace drumo::command
