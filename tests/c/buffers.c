/* Library-owned buffers through both names of each call. */
#include "check.h"

/* The buffer is acquired under the short name, resolved under the long name, and released under
   the long name. After the release, both the short view and the short release are refused. */
static void acquire_view_release(void) {
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  QorvHandle handle;
  QorvBufferView view;
  /* The library copies the five bytes into storage it owns. The view must therefore point
     somewhere other than the stack array while holding the same contents. */
  CHECK_OK(qorv_buffer_acquire_copy(bytes, 5, &handle, &view));
  /* A fresh buffer handle has the buffer kind, a nonzero id, generation 1 and a zero check word. */
  CHECK(handle.kind == QORV_HANDLE_BUFFER && handle.id != 0 && handle.generation == 1 &&
        handle.check == 0);
  CHECK(view.len == 5 && view.data != bytes && memcmp(view.data, bytes, 5) == 0);

  QorvBufferView again;
  /* Viewing a second time gives the same storage and length, so viewing makes no further copy. */
  CHECK_OK(qorv_object_metadata_buffer_view(handle, &again));
  CHECK(again.data == view.data && again.len == 5);

  /* The check word is not part of the key. */
  QorvHandle with_check = handle;
  with_check.check = 77;
  CHECK_OK(qorv_buffer_view(with_check, &again));

  CHECK_OK(qorv_object_metadata_buffer_release(handle));
  /* Filling the record before the refused view lets UNTOUCHED show that a failing view writes
     nothing. */
  FILL(again);
  /* A released handle no longer resolves. It gets the same {2, 5, 0, 5} status that wrong-kind
     handles get below. */
  CHECK_STATUS(qorv_buffer_view(handle, &again), 2, 5, 0, 5);
  CHECK(UNTOUCHED(again));
  /* A second release of the same handle is refused with that status too. */
  CHECK_STATUS(qorv_buffer_release(handle), 2, 5, 0, 5);
}

static void empty_buffer_from_null(void) {
  QorvHandle handle;
  QorvBufferView view;
  /* A null data pointer is accepted when the length is zero. It gives an empty buffer whose data
     pointer is still non-null. */
  CHECK_OK(qorv_object_metadata_buffer_acquire_copy(NULL, 0, &handle, &view));
  CHECK(view.len == 0 && view.data != NULL);
  CHECK_OK(qorv_buffer_release(handle));
}

static void failing_checks_write_nothing(void) {
  const uint8_t byte = 9;
  QorvHandle handle;
  QorvBufferView view;
  FILL(handle);
  FILL(view);
  /* A missing handle or view out pointer is reported as detail 44. */
  CHECK_STATUS(qorv_buffer_acquire_copy(&byte, 1, NULL, &view), 1, 0, 0, 44);
  CHECK_STATUS(qorv_buffer_acquire_copy(&byte, 1, &handle, NULL), 1, 0, 0, 44);
  /* The out pointers are checked before the data pointer. */
  CHECK_STATUS(qorv_buffer_acquire_copy(NULL, 1, NULL, NULL), 1, 0, 0, 44);
  /* With both out pointers present, a null data pointer with length 1 is reported as detail 1. */
  CHECK_STATUS(qorv_buffer_acquire_copy(NULL, 1, &handle, &view), 1, 0, 0, 1);
  /* None of the refused acquisitions wrote to the handle or the view. */
  CHECK(UNTOUCHED(handle) && UNTOUCHED(view));

  /* A null view out pointer for qorv_buffer_view is reported as detail 45. */
  CHECK_STATUS(qorv_buffer_view(handle_of(QORV_HANDLE_BUFFER, 1, 1), NULL), 1, 0, 0, 45);
  /* Wrong kinds, zero ids and generations: the expected kind is the detail. */
  const uint32_t kinds[] = {0, 4, 6, 10, 12, 13, 99};
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
    CHECK_STATUS(qorv_buffer_view(handle_of(kinds[i], 1, 1), &view), 2, 5, 0, 5);
    CHECK_STATUS(qorv_buffer_release(handle_of(kinds[i], 1, 1)), 2, 5, 0, 5);
  }
  /* A buffer-kind handle with a zero id or a zero generation gets the same refusal as a wrong
     kind. */
  CHECK_STATUS(qorv_buffer_release(handle_of(QORV_HANDLE_BUFFER, 0, 1)), 2, 5, 0, 5);
  CHECK_STATUS(qorv_buffer_release(handle_of(QORV_HANDLE_BUFFER, 1, 0)), 2, 5, 0, 5);
  CHECK(UNTOUCHED(view));
}

/* A buffer acquired after a release must get a strictly larger id, and the released handle must
   stay refused. */
static void ids_are_never_reused(void) {
  QorvHandle first;
  QorvHandle second;
  QorvBufferView view;
  CHECK_OK(qorv_buffer_acquire_copy(NULL, 0, &first, &view));
  CHECK_OK(qorv_buffer_release(first));
  CHECK_OK(qorv_buffer_acquire_copy(NULL, 0, &second, &view));
  CHECK(second.id > first.id);
  CHECK_STATUS(qorv_buffer_view(first, &view), 2, 5, 0, 5);
  CHECK_OK(qorv_buffer_release(second));
}

int main(void) {
  acquire_view_release();
  empty_buffer_from_null();
  failing_checks_write_nothing();
  ids_are_never_reused();
  /* The program's exit status is 1 if any check above failed. */
  return check_result("buffers");
}
