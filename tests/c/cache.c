/* Cache calls as a host without connections sees them: item and owner checks, unavailable
 * records, prefetch and release argument checks. Entries with live owners are covered by the
 * library's own tests, which place owners in the store directly. */
#include "check.h"

/* Every field the request does not set is zeroed by the memset. The owner is a handle of the given
   kind with id 1 and generation 1, and ttl_ms is 1000. */
static QorvCacheQueryRequest query(uint32_t owner_kind, uint32_t cache_object_kind) {
  QorvCacheQueryRequest r;
  memset(&r, 0, sizeof r);
  r.owner = handle_of(owner_kind, 1, 1);
  r.item.item_value = 0x01020304;
  r.item.cache_object_kind = cache_object_kind;
  memset(r.item.cache_key, 0x77, sizeof r.item.cache_key);
  r.ttl_ms = 1000;
  return r;
}

/* The whole record is compared bytewise, padding included. The library must leave every byte zero
   except the UNAVAILABLE state and the echoed item value, kind and key. */
static int unavailable(const QorvCacheEntryRecord* out, const QorvCacheQueryRequest* r) {
  QorvCacheEntryRecord expected;
  memset(&expected, 0, sizeof expected);
  expected.state = QORV_CACHE_ENTRY_UNAVAILABLE;
  expected.item_value = r->item.item_value;
  expected.cache_object_kind = r->item.cache_object_kind;
  memcpy(expected.cache_key, r->item.cache_key, sizeof expected.cache_key);
  return memcmp(out, &expected, sizeof expected) == 0;
}

static void query_checks_in_order(void) {
  QorvCacheEntryRecord out;
  FILL(out);
  /* The null out pointer is reported as detail 49 before the cache object kind 0 is looked at. */
  CHECK_STATUS(qorv_cache_query(query(0, 0), NULL), 1, 0, 0, 49);
  /* Cache object kinds 0 and 10 are refused as {4, 2, 0, 0} and write nothing, whatever the owner
     kind. */
  CHECK_STATUS(qorv_cache_query(query(0, 0), &out), 4, 2, 0, 0);
  CHECK_STATUS(qorv_cache_query(query(2, 10), &out), 4, 2, 0, 0);
  CHECK(UNTOUCHED(out));

  /* Owner kind 0 with cache object kind 9 gives value 0x30001 and still writes an unavailable
     record. */
  QorvCacheQueryRequest r = query(0, 9);
  CHECK_STATUS(qorv_cache_query(r, &out), 4, 2, 0x30001, 0);
  CHECK(unavailable(&out, &r));
  /* For owner kinds 4, 5, 10 and 13, the detail equals the owner kind, and an unavailable record
     is written. */
  const uint32_t foreign[] = {4, 5, 10, 13};
  for (size_t i = 0; i < sizeof foreign / sizeof foreign[0]; ++i) {
    FILL(out);
    r = query(foreign[i], 1);
    CHECK_STATUS(qorv_cache_query(r, &out), 2, 5, 0, foreign[i]);
    CHECK(unavailable(&out, &r));
  }

  /* Owners of the right kinds that do not resolve: nothing written. */
  const uint32_t owners[] = {1, 2, 3};
  /* For owner kinds 1 to 3, query and touch both report the owner kind as the detail. */
  for (size_t i = 0; i < 3; ++i) {
    FILL(out);
    CHECK_STATUS(qorv_cache_query(query(owners[i], 1), &out), 2, 5, 0, owners[i]);
    CHECK_STATUS(qorv_cache_touch(query(owners[i], 1), &out), 2, 5, 0, owners[i]);
    CHECK(UNTOUCHED(out));
  }
  r = query(2, 1);
  r.ttl_ms = 0;
  /* Touch reports its null out pointer as detail 46. */
  CHECK_STATUS(qorv_cache_touch(r, NULL), 1, 0, 0, 46);
}

static void prefetch_and_release_checks(void) {
  QorvCacheItem items[2];
  QorvCacheEntryRecord results[2];
  memset(items, 0, sizeof items);
  /* A prefetch of zero items succeeds even with both arrays null. */
  CHECK_OK(qorv_cache_prefetch(handle_of(2, 1, 1), NULL, 0, 0, 0, NULL));
  /* A nonzero count with a null items array or a null results array is detail 47. */
  CHECK_STATUS(qorv_cache_prefetch(handle_of(2, 1, 1), NULL, 2, 0, 0, results), 1, 0, 0, 47);
  CHECK_STATUS(qorv_cache_prefetch(handle_of(2, 1, 1), items, 2, 0, 0, NULL), 1, 0, 0, 47);
  items[0].cache_object_kind = 1;
  items[1].cache_object_kind = 1;
  memset(results, 0xAA, sizeof results);
  /* With an all-zero owner handle, only the first result becomes unavailable, and the second keeps
     its 0xAA fill. */
  CHECK_STATUS(qorv_cache_prefetch(handle_of(0, 0, 0), items, 2, 0, 0, results), 4, 2, 0x30001, 0);
  CHECK(results[0].state == QORV_CACHE_ENTRY_UNAVAILABLE && UNTOUCHED(results[1]));

  QorvCacheEntryRecord out;
  FILL(out);
  /* Release reports a null out pointer as detail 48. A kind-7 handle that does not resolve and a
     kind-5 handle both give detail 7. */
  CHECK_STATUS(qorv_cache_release(handle_of(7, 1, 1), NULL), 1, 0, 0, 48);
  CHECK_STATUS(qorv_cache_release(handle_of(7, 999999, 1), &out), 2, 5, 0, 7);
  CHECK_STATUS(qorv_cache_release(handle_of(5, 1, 1), &out), 2, 5, 0, 7);
  CHECK(UNTOUCHED(out));
}

int main(void) {
  query_checks_in_order();
  prefetch_and_release_checks();
  return check_result("cache");
}
