/*
 * Fills placeholders in a format and sends the result to standard output. Printf builds the text
 * with Sprintf, then writes it at once or, while an OutputBlocks gathers, appends it to g_block
 * until that is large enough to write. The gathering state is held in plain globals without a
 * lock; only the failure flag is atomic.
 */
#include "internal/common/format.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace drumo {
namespace {

std::atomic<bool> g_outputFailed{false};

// The text OutputBlocks gathers, and whether it gathers.
constexpr size_t kBlock = 64 * 1024;
bool g_gathering = false;
std::string g_block;

void write(std::string_view text) {
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if ((std::fflush(stdout) != 0 || !written) && errno != EPIPE) g_outputFailed.store(true);
}

void writeBlock() {
  if (g_block.empty()) return;
  write(g_block);
  g_block.clear();
}

}  // namespace

OutputBlocks::OutputBlocks() {
  g_gathering = isatty(STDOUT_FILENO) == 0;
  // Printf appends before it checks the size, so a block can pass kBlock by part of a call; the
  // extra 4096 bytes leave room for that.
  if (g_gathering) g_block.reserve(kBlock + 4096);
}

OutputBlocks::~OutputBlocks() {
  writeBlock();
  g_gathering = false;
}

std::string Sprintf(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Once the arguments run out, a placeholder is copied as it stands: "%s-%s" with the single
    // argument "a" gives "a-%s".
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'v') &&
        next != args.end()) {
      out.append(*next++);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

void Printf(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string text = Sprintf(format, args);
  if (!g_gathering) return write(text);
  g_block += text;
  if (g_block.size() >= kBlock) writeBlock();
}

bool StandardOutputFailed() { return g_outputFailed.load(); }

std::string SystemErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace drumo
