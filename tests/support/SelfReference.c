/* An empty library with the module's own soname, fc.so, which every unit test
 * program loads at its start. The programs carry the module's code linked in,
 * so its start-up reference to its own library (a load of "fc") finds this
 * one already loaded instead of failing with a log line on each start; no
 * second copy of the module can come in that way. */
typedef int fc_test_self_reference_unit;
