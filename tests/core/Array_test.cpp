#include "core/Array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Keyed {
  unsigned Key;
  std::string Label;
  bool operator<(const Keyed& o) const { return Key < o.Key; }
};

// A script of queue steps: "1a" pushes key 1 labelled "1a", "-" pops. Returns the labels
// popped, space-separated, with "none" for a pop of an empty queue.
std::string RunPtrQueue(const std::string& script) {
  PQueueOfPtr<Keyed*> q;
  std::vector<Keyed*> made;
  std::istringstream in(script);
  std::string step, out;
  while (in >> step) {
    if (step == "-") {
      Keyed* k = q.Pop();
      out += (out.empty() ? "" : " ") + (k ? k->Label : std::string("none"));
    } else {
      made.push_back(new Keyed{static_cast<unsigned>(std::stoul(step)), step});
      q.Push(made.back());
    }
  }
  for (Keyed* k : made) delete k;
  return out;
}

std::string RunValueQueue(const std::string& script) {
  PQueue<FixedArrayElement<unsigned, std::string>> q;
  std::istringstream in(script);
  std::string step, out;
  while (in >> step) {
    if (step == "-") {
      bool empty = q.Count() == 0;
      FixedArrayElement<unsigned, std::string> e = q.Pop();
      out += (out.empty() ? "" : " ") + (empty ? std::string("none") : e.Value);
    } else {
      q.Push({static_cast<unsigned>(std::stoul(step)), step});
    }
  }
  return out;
}

struct HeapCase {
  const char* Script;
  const char* Popped;
};

// Each expected order was worked out by hand from the sift rules: equal keys do not
// pass each other on the way up, the left child wins a tie on the way down, and an
// element equal to the one being placed stays above it.
const HeapCase kHeapCases[] = {
    {"5 3 8 1 - - - - -", "1 3 5 8 none"},
    {"1a 1b - -", "1a 1b"},
    {"1a 1b 1c 0x - - - -", "0x 1b 1c 1a"},  // the last element moves to the top
    {"0 1a 1b 5 - - - -", "0 1a 1b 5"},      // equal children: the left one
    {"1a 1b 2 0 - - - -", "0 1b 1a 2"},
    {"1a 1b 1c 0x - 1d - - - -", "0x 1b 1d 1c 1a"},  // pushes between pops
    {"- 7 -", "none 7"},
};

TEST(ArrayTest, HeapsPopEqualKeysInTheOrderOfTheSiftRules) {
  for (const HeapCase& c : kHeapCases) {
    EXPECT_EQ(RunPtrQueue(c.Script), c.Popped) << c.Script;
    EXPECT_EQ(RunValueQueue(c.Script), c.Popped) << c.Script;
  }
}

TEST(ArrayTest, RemoveHeapAtKeepsTheHeapOrder) {
  std::mt19937 random(12345);
  std::vector<Keyed> items;
  for (unsigned i = 0; i < 300; ++i) items.push_back({static_cast<unsigned>(random() % 50), std::to_string(i)});
  PQueueOfPtr<Keyed*> q;
  for (Keyed& k : items) q.Push(&k);
  std::vector<std::string> removed;
  for (int i = 0; i < 120; ++i) {
    uint32_t at = static_cast<uint32_t>(random() % q.Count());
    removed.push_back(q.Get(at)->Label);
    ASSERT_EQ(q.RemoveHeapAt(at), 1);
  }
  EXPECT_EQ(q.RemoveHeapAt(q.Count()), 0);
  std::vector<std::string> popped;
  unsigned last = 0;
  while (Keyed* k = q.Pop()) {
    EXPECT_LE(last, k->Key);
    last = k->Key;
    popped.push_back(k->Label);
  }
  EXPECT_EQ(popped.size() + removed.size(), items.size());
  popped.insert(popped.end(), removed.begin(), removed.end());
  std::sort(popped.begin(), popped.end());
  EXPECT_EQ(std::adjacent_find(popped.begin(), popped.end()), popped.end());
}

TEST(ArrayTest, IndexPastTheEndYieldsNothing) {
  Array<int*> a;
  int x = 1, y = 2;
  a.Add(&x);
  a.Add(&y);
  EXPECT_EQ(a.Get(2), nullptr);
  EXPECT_EQ(a.RemoveAt(2), 0);
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_EQ(a.RemoveAt(0), 1);
  EXPECT_EQ(a.Count(), 1u);
  EXPECT_EQ(a.Get(0), &y);
}

TEST(ArrayTest, CopiesOwnTheirNodesAndViewsShareThem) {
  auto* original = new Array<std::string>;
  original->Add("1.2.840.10008.1.2");
  original->Add("1.2.840.10008.1.2.1");
  Array<std::string> copy(*original);
  Array<std::string> assigned;
  assigned = *original;
  {
    Array<std::string> view{Array<std::string>::ViewOf(*original)};
    EXPECT_EQ(view.ClearOnDestroy, 0);
    EXPECT_EQ(view.Count(), 2u);
    view.Add("added through the view");
  }  // the view releases nothing
  EXPECT_EQ(original->Count(), 3u);
  copy.Add("only in the copy");
  delete original;
  ASSERT_EQ(copy.Count(), 3u);
  EXPECT_EQ(copy.Get(1), "1.2.840.10008.1.2.1");
  EXPECT_EQ(assigned.Count(), 2u);
  EXPECT_EQ(assigned.Get(0), "1.2.840.10008.1.2");
}

TEST(ArrayTest, PointerListsNeverDestroyTheirPointees) {
  int pointees[3] = {7, 8, 9};
  {
    Array<int*> clearing;
    Array<int*> keeping(0);
    for (int& p : pointees) {
      clearing.Add(&p);
      keeping.Add(&p);
    }
  }  // destroying either must not touch the (stack) pointees
  EXPECT_EQ(pointees[0] + pointees[1] + pointees[2], 24);
}

}  // namespace
