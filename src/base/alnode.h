// alnode.h — the generic singly linked list that holds every collection of the kinetics side:
// reactions, species, the reactant and product names of a reaction, observation data.
// A List is a pointer to its first node (null when empty); elements are untyped pointers that the
// list never owns or interprets. No header record, no count, no tail pointer: list_append and
// list_count walk the list; a builder of a long list keeps a ListTail beside it and appends with
// list_append_at. Operations that can fail return a status: 0 success, 1 failure.
#ifndef TARVO_ALNODE_H
#define TARVO_ALNODE_H

#include <new>

struct ListNode {
  void* element;   // the element, not owned by the node
  ListNode* next;  // the following node, null on the last one
};

using List = ListNode*;

// Comparison for list_find: given (key, element), 0 on a match.
using ListCompareFn = int (*)(const void* key, const void* element);
// Release function for list_destroy: frees one element.
using ListReleaseFn = void (*)(void* element);
// Visitor for list_for_each: 1 stops the walk.
using ListVisitFn = int (*)(void* element);

inline int list_init(List* list) {
  *list = nullptr;
  return 0;
}

inline bool list_is_empty(List list) {
  return list == nullptr;
}

// Allocates one node holding element with no successor and stores it in *node.
// On allocation failure returns 1 and stores nothing.
inline int list_node_new(ListNode** node, void* element) {
  ListNode* fresh = new (std::nothrow) ListNode;
  if (fresh == nullptr)
    return 1;
  fresh->element = element;
  fresh->next = nullptr;
  *node = fresh;
  return 0;
}

// Releases the node held by *link and clears that link. The element is not touched.
inline void list_node_free(ListNode** link) {
  delete *link;
  *link = nullptr;
}

// Links a new node after the last one. Returns 1, list unchanged, when no node can be made.
inline int list_append(List* list, void* element) {
  ListNode** link = list;
  while (*link != nullptr)
    link = &(*link)->next;
  return list_node_new(link, element);
}

// Where the next append to a list links its node: the last node's `next` field, or the list's
// first link when the list is empty. Code that builds a long list by appending keeps one of these
// so that each append costs the same however long the list is; it stays valid as long as the
// list is changed only through list_append_at on it (a list_prepend onto the empty list, for one,
// leaves it pointing at the first link, which is then no longer the end).
struct ListTail {
  ListNode** link;
};

// The tail of *list, found by walking it once.
inline ListTail list_tail(List* list) {
  ListNode** link = list;
  while (*link != nullptr)
    link = &(*link)->next;
  return ListTail{link};
}

// Links a new node at *tail, which becomes the new node's `next` field: the same result as
// list_append on the list *tail belongs to, without the walk. Returns 1, list and tail unchanged,
// when no node can be made.
inline int list_append_at(ListTail* tail, void* element) {
  if (list_node_new(tail->link, element) != 0)
    return 1;
  tail->link = &(*tail->link)->next;
  return 0;
}

// Makes a new node the first one. Returns 1, list unchanged, when no node can be made.
inline int list_prepend(List* list, void* element) {
  ListNode* fresh = nullptr;
  if (list_node_new(&fresh, element) != 0)
    return 1;
  fresh->next = *list;
  *list = fresh;
  return 0;
}

// Iteration step: a null cursor gives the first node, otherwise the cursor's successor.
inline ListNode* list_next(List list, ListNode* cursor) {
  return cursor == nullptr ? list : cursor->next;
}

// Finds the first node, in list order, whose element matches key; stores it in *found and
// returns 0. On a miss returns 1 and stores nothing.
inline int list_find(List list, const void* key, ListCompareFn compare, ListNode** found) {
  for (ListNode* node = list; node != nullptr; node = node->next) {
    if (compare(key, node->element) == 0) {
      *found = node;
      return 0;
    }
  }
  return 1;
}

// Releases every node, the last first; each element is passed to release (when given) just
// before its node goes. The list ends empty. The chain is reversed in place first so that the
// last-first order needs neither recursion nor extra memory.
inline void list_destroy(List* list, ListReleaseFn release) {
  ListNode* reversed = nullptr;
  ListNode* node = *list;
  while (node != nullptr) {
    ListNode* next = node->next;
    node->next = reversed;
    reversed = node;
    node = next;
  }
  *list = nullptr;
  while (reversed != nullptr) {
    ListNode* next = reversed->next;
    if (release != nullptr)
      release(reversed->element);
    delete reversed;
    reversed = next;
  }
}

inline int list_count(List list) {
  int count = 0;
  for (ListNode* node = list; node != nullptr; node = node->next)
    count++;
  return count;
}

// Unlinks the given node and releases it. Returns 1 when the list is empty or does not hold it.
inline int list_remove_node(List* list, ListNode* node) {
  for (ListNode** link = list; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      delete node;
      return 0;
    }
  }
  return 1;
}

// Stores the first element in *element and removes the first node. Returns 1 on an empty list.
inline int list_pop_front(List* list, void** element) {
  if (*list == nullptr)
    return 1;
  *element = (*list)->element;
  ListNode* next = (*list)->next;
  delete *list;
  *list = next;
  return 0;
}

// Makes in *copy a new list of the same element pointers in reverse order (by prepending each in
// turn). Returns 1 when a node cannot be made; then nothing is stored and nothing is kept.
inline int list_copy_reversed(List list, List* copy) {
  List reversed = nullptr;
  for (ListNode* node = list; node != nullptr; node = node->next) {
    if (list_prepend(&reversed, node->element) != 0) {
      list_destroy(&reversed, nullptr);
      return 1;
    }
  }
  *copy = reversed;
  return 0;
}

// Calls visit on each element from the first; returns 1 as soon as visit does, else 0.
inline int list_for_each(List list, ListVisitFn visit) {
  for (ListNode* node = list; node != nullptr; node = node->next) {
    if (visit(node->element) == 1)
      return 1;
  }
  return 0;
}

#endif
