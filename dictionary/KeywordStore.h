#pragma once
// The keyword texts of one dictionary table, packed into a few large blocks rather than
// one allocation each (a dictionary has thousands): they are made and freed all at once,
// with the table that owns the store.

#include <cstddef>
#include <memory>
#include <vector>

class KeywordStore {
 public:
  KeywordStore() = default;
  KeywordStore(KeywordStore&&) = default;
  KeywordStore& operator=(KeywordStore&&) = default;

  // Room for a text of up to `most` characters and its terminator at the end of the
  // store; none when memory runs out. Nothing is kept until Keep.
  char* Room(size_t most);
  // Keeps the `n` characters just written at Room's address, terminated; the text.
  char* Keep(size_t n);
  // Takes over a block from new[] that texts point into; false when memory runs out
  // (the block is freed).
  bool Adopt(std::unique_ptr<char[]> block);

 private:
  std::vector<std::unique_ptr<char[]>> Blocks;
  char* Free = nullptr;  // room left in the last block made by Room
  size_t Left = 0;
};
