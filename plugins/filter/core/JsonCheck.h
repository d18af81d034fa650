// Checks of a JSON text that allocate nothing, made before or after a parse
// that may need memory.
#ifndef FC_PLUGINS_FILTER_CORE_JSONCHECK_H
#define FC_PLUGINS_FILTER_CORE_JSONCHECK_H

namespace Filter {

// True when the arrays and objects of a JSON text nest deeper than `limit`
// anywhere; brackets within strings do not count. Reads the text as a
// parser does, to its end or to where the limit is passed.
bool nestsDeeperThan(const char* text, int limit);

// Whether cJSON parses `text` when it has the memory: tells a text that does
// not parse from one whose parse ran out of memory. It accepts standard JSON
// only (arrays and objects no deeper than `depth_limit`, numbers of at most
// 63 characters, \u escapes of whole characters), all of which cJSON parses:
// a value after white space (and a UTF-8 byte order mark), whatever follows
// it.
bool isJsonText(const char* text, int depth_limit);

}  // namespace Filter

#endif
