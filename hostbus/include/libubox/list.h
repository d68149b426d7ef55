/*
 * Intrusive circular doubly linked list: each element embeds a list_head, and a head whose links
 * point to itself is the empty list. Insertion and removal relink neighbours in constant time
 * without allocating. container_of and the entry macros recover the enclosing element from its
 * node.
 */
#ifndef LIBUBOX_LIST_H
#define LIBUBOX_LIST_H

/* Circular doubly linked list threaded through the elements themselves. */

#include <stdbool.h>
#include <stddef.h>

struct list_head {
	struct list_head *next;
	struct list_head *prev;
};

#ifndef container_of
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))
#endif

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list;
	list->prev = list;
}

/* Only an empty list has the head's next pointing back at the head. */
static inline bool list_empty(const struct list_head *head)
{
	return head->next == head;
}

static inline bool list_is_first(const struct list_head *list, const struct list_head *head)
{
	return list->prev == head;
}

static inline bool list_is_last(const struct list_head *list, const struct list_head *head)
{
	return list->next == head;
}

/* prev and next must be adjacent; entry is spliced between them. */
static inline void list_link_between(struct list_head *entry, struct list_head *prev,
				     struct list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	prev->next = entry;
}

/* Inserts right after the head: adding A then B gives B, A, whereas list_add_tail gives A, B. */
static inline void list_add(struct list_head *entry, struct list_head *head)
{
	list_link_between(entry, head, head->next);
}

static inline void list_add_tail(struct list_head *entry, struct list_head *head)
{
	list_link_between(entry, head->prev, head);
}

/* The entry's own links are left pointing at its former neighbours. */
static inline void list_unlink(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
}

/* Leaves the entry's links NULL so a second delete faults instead of corrupting the list. */
static inline void list_del(struct list_head *entry)
{
	list_unlink(entry);
	entry->next = NULL;
	entry->prev = NULL;
}

/* The entry becomes an empty list of its own, so it can be tested with list_empty and added again. */
static inline void list_del_init(struct list_head *entry)
{
	list_unlink(entry);
	INIT_LIST_HEAD(entry);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
	list_unlink(entry);
	list_add_tail(entry, head);
}

#define list_entry(ptr, type, field) container_of(ptr, type, field)
#define list_first_entry(ptr, type, field) list_entry((ptr)->next, type, field)
#define list_last_entry(ptr, type, field) list_entry((ptr)->prev, type, field)

#define list_for_each(p, head) \
	for ((p) = (head)->next; (p) != (head); (p) = (p)->next)

/* n is read before the body runs, so the body may remove p. */
#define list_for_each_safe(p, n, head) \
	for ((p) = (head)->next, (n) = (p)->next; (p) != (head); (p) = (n), (n) = (p)->next)

/* The loop ends when the node's address equals the head; the head is never used as an element. */
#define list_for_each_entry(p, h, field) \
	for ((p) = list_first_entry(h, __typeof__(*(p)), field); &(p)->field != (h); \
	     (p) = list_entry((p)->field.next, __typeof__(*(p)), field))

#define list_for_each_entry_safe(p, n, h, field) \
	for ((p) = list_first_entry(h, __typeof__(*(p)), field), \
	     (n) = list_entry((p)->field.next, __typeof__(*(p)), field); \
	     &(p)->field != (h); \
	     (p) = (n), (n) = list_entry((n)->field.next, __typeof__(*(n)), field))

#endif
