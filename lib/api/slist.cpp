// String lists: each node and its text come from malloc, so a list built
// here can be released by any code that links the library.
#include <zarn/zarn.h>

#include <cstdlib>
#include <cstring>

extern "C" {

ZARN_EXTERN struct zarn_slist *zarn_slist_append(struct zarn_slist *list, const char *text) {
  if (!text) return nullptr;
  char *copy = strdup(text);
  if (!copy) return nullptr;
  auto *node = static_cast<zarn_slist *>(std::malloc(sizeof(zarn_slist)));
  if (!node) {
    std::free(copy);
    return nullptr;
  }
  node->data = copy;
  node->next = nullptr;
  if (!list) return node;
  zarn_slist *tail = list;
  while (tail->next) tail = tail->next;
  tail->next = node;
  return list;
}

ZARN_EXTERN void zarn_slist_free_all(struct zarn_slist *list) {
  while (list) {
    zarn_slist *next = list->next;
    std::free(list->data);
    std::free(list);
    list = next;
  }
}

}  // extern "C"
