// alnode_test.cpp — the generic list: ordering of append (plain and at a kept tail) and prepend,
// lookups, destruction order and the failure statuses of removal.
#include "base/alnode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The elements of a list in iteration order, read as ints.
std::vector<int> elements_of(List list) {
  std::vector<int> out;
  for (ListNode* node = list_next(list, nullptr); node != nullptr; node = list_next(list, node)) {
    out.push_back(*static_cast<int*>(node->element));
  }
  return out;
}

int int_compare(const void* key, const void* element) {
  return *static_cast<const int*>(key) - *static_cast<const int*>(element);
}

std::vector<int> released;
void record_release(void* element) {
  released.push_back(*static_cast<int*>(element));
}

std::vector<int> visited;
int stop_at_two(void* element) {
  visited.push_back(*static_cast<int*>(element));
  return visited.back() == 2 ? 1 : 0;
}
int visit_all(void* element) {
  visited.push_back(*static_cast<int*>(element));
  return 0;
}

}  // namespace

// An empty list yields no node, counts 0 and is empty; destroying it never calls release.
TEST(List, EmptyListBehaviour) {
  List list;
  ASSERT_EQ(list_init(&list), 0);
  EXPECT_TRUE(list_is_empty(list));
  EXPECT_EQ(list_next(list, nullptr), nullptr);
  EXPECT_EQ(list_count(list), 0);
  released.clear();
  list_destroy(&list, record_release);
  EXPECT_TRUE(released.empty());
  void* element = nullptr;
  EXPECT_EQ(list_pop_front(&list, &element), 1);
  EXPECT_EQ(list_for_each(list, stop_at_two), 0);
}

// Appending keeps insertion order; prepending reverses it; the copy is reversed again.
TEST(List, AppendPrependAndReversedCopyOrder) {
  int x = 1, y = 2, z = 3;
  List appended = nullptr;
  List prepended = nullptr;
  for (int* e : {&x, &y, &z}) {
    ASSERT_EQ(list_append(&appended, e), 0);
    ASSERT_EQ(list_prepend(&prepended, e), 0);
  }
  EXPECT_EQ(elements_of(appended), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(elements_of(prepended), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(list_count(appended), 3);
  EXPECT_FALSE(list_is_empty(appended));

  List copy = nullptr;
  ASSERT_EQ(list_copy_reversed(appended, &copy), 0);
  EXPECT_EQ(elements_of(copy), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(elements_of(appended), (std::vector<int>{1, 2, 3}));  // the source is untouched
  list_destroy(&copy, nullptr);
  list_destroy(&appended, nullptr);
  list_destroy(&prepended, nullptr);
  EXPECT_EQ(appended, nullptr);
}

// Appending at a kept tail builds the list list_append builds, from an empty list or from the
// tail of a filled one, and the tail stays usable beside plain appends made before it is taken.
TEST(List, AppendAtTailMatchesAppend) {
  int values[] = {1, 2, 3, 4, 5, 6};
  List plain = nullptr;
  List tailed = nullptr;
  ListTail tail = list_tail(&tailed);
  EXPECT_EQ(tail.link, &tailed);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(list_append(&plain, &values[i]), 0);
    ASSERT_EQ(list_append_at(&tail, &values[i]), 0);
  }
  EXPECT_EQ(elements_of(tailed), elements_of(plain));
  ASSERT_EQ(list_append(&tailed, &values[3]), 0);  // the tail is stale now: take it again
  ListTail again = list_tail(&tailed);
  for (int i = 4; i < 6; i++)
    ASSERT_EQ(list_append_at(&again, &values[i]), 0);
  for (int i = 3; i < 6; i++)
    ASSERT_EQ(list_append(&plain, &values[i]), 0);
  EXPECT_EQ(elements_of(tailed), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(elements_of(tailed), elements_of(plain));
  EXPECT_EQ(*again.link, nullptr);
  list_destroy(&plain, nullptr);
  list_destroy(&tailed, nullptr);
}

// Destruction hands the elements to the release function last first, and empties the holder.
TEST(List, DestroyReleasesLastElementFirst) {
  int values[] = {10, 20, 30, 40};
  List list = nullptr;
  for (int& v : values)
    ASSERT_EQ(list_append(&list, &v), 0);
  released.clear();
  list_destroy(&list, record_release);
  EXPECT_EQ(released, (std::vector<int>{40, 30, 20, 10}));
  EXPECT_EQ(list, nullptr);
}

// list_find stops at the first match in list order and stores nothing on a miss.
TEST(List, FindTakesFirstOfEqualElements) {
  int a = 7, b1 = 8, b2 = 8;
  List list = nullptr;
  for (int* e : {&a, &b1, &b2})
    ASSERT_EQ(list_append(&list, e), 0);
  int key = 8;
  ListNode* found = nullptr;
  ASSERT_EQ(list_find(list, &key, int_compare, &found), 0);
  EXPECT_EQ(found->element, &b1);
  int missing = 9;
  ListNode* untouched = list;
  EXPECT_EQ(list_find(list, &missing, int_compare, &untouched), 1);
  EXPECT_EQ(untouched, list);
  list_destroy(&list, nullptr);
}

// Removal unlinks the first or a later node; a foreign node or an empty list gives 1, unchanged.
TEST(List, RemoveNodePopFrontAndNodeFree) {
  int a = 1, b = 2, c = 3;
  List list = nullptr;
  for (int* e : {&a, &b, &c})
    ASSERT_EQ(list_append(&list, e), 0);

  ListNode* foreign = nullptr;
  ASSERT_EQ(list_node_new(&foreign, &a), 0);
  EXPECT_EQ(foreign->next, nullptr);
  EXPECT_EQ(list_remove_node(&list, foreign), 1);
  EXPECT_EQ(elements_of(list), (std::vector<int>{1, 2, 3}));
  list_node_free(&foreign);
  EXPECT_EQ(foreign, nullptr);

  EXPECT_EQ(list_remove_node(&list, list->next), 0);
  EXPECT_EQ(elements_of(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(list_remove_node(&list, list), 0);
  EXPECT_EQ(elements_of(list), (std::vector<int>{3}));

  void* element = nullptr;
  EXPECT_EQ(list_pop_front(&list, &element), 0);
  EXPECT_EQ(element, &c);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(list_remove_node(&list, foreign), 1);
}

// list_for_each visits in order and stops at the first element whose visit returns 1.
TEST(List, ForEachStopsAtFirstFailure) {
  int a = 1, b = 2, c = 3;
  List list = nullptr;
  for (int* e : {&a, &b, &c})
    ASSERT_EQ(list_append(&list, e), 0);
  visited.clear();
  EXPECT_EQ(list_for_each(list, visit_all), 0);
  EXPECT_EQ(visited, (std::vector<int>{1, 2, 3}));
  visited.clear();
  EXPECT_EQ(list_for_each(list, stop_at_two), 1);
  EXPECT_EQ(visited, (std::vector<int>{1, 2}));
  list_destroy(&list, nullptr);
}
