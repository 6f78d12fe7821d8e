/*
 * Edits the output string through the XPCOM string functions, one range call serving both to
 * append and to cut.
 */
#include "content.h"

#include <string.h>

#include "nsStringAPI.h"

const char kCannotFopen[] = "can not fopen";
const char kCannotBzReadOpen[] = "can not BZ2_bzReadOpen";

bool content_append(nsACString &content, const char *data, uint32_t count) {
  // NS_CSTRING_WHOLE as the offset means the string's end, so nothing is cut.
  return NS_SUCCEEDED(NS_CStringSetDataRange(content, NS_CSTRING_WHOLE, 0, data, count));
}

uint32_t content_length(const nsACString &content) {
  return NS_CStringGetData(content, nullptr, nullptr);
}

void content_truncate(nsACString &content, uint32_t length) {
  NS_CStringSetDataRange(content, length, NS_CSTRING_WHOLE, nullptr, 0);
}

void content_replace(nsACString &content, const char *text) {
  nsCStringContainer container;
  // The container borrows text without copying it, so text must outlive NS_CStringContainerFinish.
  NS_CStringContainerInit2(container, text, static_cast<uint32_t>(strlen(text)),
                           NS_CSTRING_CONTAINER_INIT_DEPEND);
  NS_CStringCopy(content, container);
  NS_CStringContainerFinish(container);
}
