#include "dictionary/KeywordStore.h"

#include <new>

#include "core/MemoryAdvice.h"

namespace {

// Texts are packed into blocks of this size; a longer text gets a block of its own.
constexpr size_t kBlockSize = size_t{64} * 1024;

}  // namespace

char* KeywordStore::Room(size_t most) {
  if (most + 1 > Left) {
    size_t size = most + 1 > kBlockSize ? most + 1 : kBlockSize;
    std::unique_ptr<char[]> block(new (std::nothrow) char[size]);
    if (!block) return nullptr;
    // A block is filled to its end, except the last one of a load.
    PrefaultPages(block.get(), size);
    if (!Adopt(std::move(block))) return nullptr;
    Free = Blocks.back().get();
    Left = size;
  }
  return Free;
}

char* KeywordStore::Keep(size_t n) {
  char* text = Free;
  text[n] = 0;
  Free += n + 1;
  Left -= n + 1;
  return text;
}

bool KeywordStore::Adopt(std::unique_ptr<char[]> block) {
  try {
    Blocks.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // An adopted block is full as far as Room is concerned.
  Free = nullptr;
  Left = 0;
  return true;
}
