/* What fc expects of the filter driver interface library (libzqi.so).
 *
 * Declarations and the record layouts that fc reads or writes. Integers are in
 * the host's byte order. Every call returns 0 for success unless it says
 * otherwise. Fields whose meaning belongs to the library alone carry neutral
 * names; fc only fills or checks them as the layouts below fix them.
 */
#ifndef FC_INCLUDE_ZQI_H
#define FC_INCLUDE_ZQI_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zqi_handle_ops_s zqi_handle_ops_s; /* opaque to fc */

/* ---- statistics: 6408 bytes, a 64-byte layout descriptor and three sections */
enum {
    ZQA_STATS_V2_SIZE = 6408,
    ZQA_STATS_SECTION1_OFFSET = 64,
    ZQA_STATS_SECTION1_SIZE = 1664,
    ZQA_STATS_SECTION2_OFFSET = 1728,
    ZQA_STATS_SECTION2_SIZE = 240,
    ZQA_STATS_SECTION3_OFFSET = 1968,
    ZQA_STATS_SECTION3_SIZE = 4440
};

typedef struct zqa_stats_v2_s {
    uint32_t desc_word[6];    /* 0..23: 12, 6, 0, 6431, 1, 64 */
    uint16_t layout_id;       /* 24: 275, unchanged by a good reply */
    uint16_t layout_sections; /* 26: 30, unchanged by a good reply */
    uint16_t layout_revision; /* 28: 1, unchanged by a good reply */
    uint16_t layout_width;    /* 30: 32 */
    uint8_t reserved[8];      /* 32 */
    uint8_t* section[3];      /* 40, 48, 56: absolute addresses into this block */
    uint8_t section1[ZQA_STATS_SECTION1_SIZE];
    uint8_t section2[ZQA_STATS_SECTION2_SIZE];
    uint8_t section3[ZQA_STATS_SECTION3_SIZE];
} zqa_stats_v2_s;

/* ---- connection tracking: a 16-byte header followed by 72-byte entries */
typedef struct zqa_dump_conntrack_s {
    uint32_t first_word; /* 0: always 3 */
    uint16_t entry_ct;   /* 4: capacity in, entries written (or total) out */
    uint16_t reserved1;  /* 6 */
    uint32_t reserved2;  /* 8 */
    uint8_t protocol;    /* 12: 0 all (counting), 17 UDP, 6 TCP */
    uint8_t pad[3];      /* 13 */
} zqa_dump_conntrack_s;

typedef struct zqa_conntrack_entry_s {
    uint8_t family;   /* 4 or 6 */
    uint8_t protocol; /* 6 or 17 */
    uint16_t state;
    uint16_t src_port;
    uint16_t dst_port;
    uint8_t src_addr[16];
    uint8_t dst_addr[16];
    uint64_t packets;
    uint64_t bytes;
    uint32_t inode;
    uint32_t uid;
    uint64_t age;
} zqa_conntrack_entry_s;

/* ---- blacklist: a 44-byte head whose word at 36 gives the length of the rest */
typedef struct zqa_blacklist_get_addrs_s {
    uint32_t version;
    uint32_t addr_ct;
    uint32_t reserved[7];
    uint32_t data_len; /* 36: bytes of data[] that follow the head */
    uint32_t reserved2;
    uint8_t data[]; /* 44 */
} zqa_blacklist_get_addrs_s;

/* ---- connection states: filled by the driver, read only by its formatter */
typedef struct zqa_get_conn_states_s {
    uint32_t state_ct;
    uint32_t reserved;
    uint64_t count[16];
} zqa_get_conn_states_s;

/* ---- one filter variable */
typedef struct zqa_filter_variable_s {
    uint32_t id;
    uint32_t value;
} zqa_filter_variable_s;

enum { ZQI_VAR_END = -10017 }; /* zqi_get_varv: no variable of that id */

/* ---- scan monitoring */
typedef struct zqa_scan_monitor_config_s {
    uint32_t version;        /* 0: 1 */
    uint32_t reserved;       /* 4 */
    uint32_t inbound[2048];  /* 8: port p is bit (p % 32) of word p / 32 */
    uint32_t outbound[2048]; /* 8200 */
} zqa_scan_monitor_config_s;

enum { ZQA_SCAN_COUNTERS = 10 };
enum { ZQA_SCAN_INBOUND = 1, ZQA_SCAN_OUTBOUND = 2 }; /* zqa_get_scan_metric_s.direction */

typedef struct zqa_get_scan_metric_s {
    uint32_t version;                    /* 0: 1 */
    uint32_t direction;                  /* 4: 1 inbound, 2 outbound */
    uint16_t port;                       /* 8 */
    uint16_t reserved1;                  /* 10 */
    int32_t counter_ct;                  /* 12: counters per entry */
    uint32_t reserved2;                  /* 16 */
    int32_t entry_ct;                    /* 20: entries */
    uint8_t reserved3[48];               /* 24 */
    uint64_t counter[ZQA_SCAN_COUNTERS]; /* 72: entry 0 (entry e at 72 + 128 e) */
    uint8_t tail[40];                    /* 152 */
} zqa_get_scan_metric_s;

/* ---- text dumps */
typedef struct tb_dump_s tb_dump_s;
typedef void (*tb_dump_print_fn)(tb_dump_s* dump, const char* format, ...);
struct tb_dump_s {
    tb_dump_print_fn print; /* called for every piece of text */
    void* context;          /* interpreted only by print */
};

/* ---- trace and profiler hooks */
typedef int (*zqi_trace_handler_fn)(int, const char*, const char*, int, char*);
void profiler_blockfilter(void);
void profiler_running(void);
typedef void (*zqi_profiler_fn)(void);

/* ---- calls */
zqi_handle_ops_s* zqi_open(void);
void zqi_close(zqi_handle_ops_s* handle);
int zqi_driver_available(zqi_handle_ops_s* handle);
int zqi_get_error(zqi_handle_ops_s* handle, char* buffer, unsigned int size);
int zqi_get_stats(zqi_handle_ops_s* handle, zqa_stats_v2_s* stats, unsigned int size);
int zqi_get_conntrack(zqi_handle_ops_s* handle, zqa_dump_conntrack_s* header, unsigned int size,
                      uint32_t* word);
int zqi_get_blacklist(zqi_handle_ops_s* handle, zqa_blacklist_get_addrs_s* list);
int zqi_get_conn_states(zqi_handle_ops_s* handle, zqa_get_conn_states_s* states);
int zqi_get_varv(zqi_handle_ops_s* handle, zqa_filter_variable_s* var);
int zqi_get_var(zqi_handle_ops_s* handle, uint32_t id, zqa_filter_variable_s* var);
int zqi_set_var(zqi_handle_ops_s* handle, uint32_t id, uint32_t value);
/* request: the length word, then (on a fetch) as many bytes as it says */
int zqi_get_profile_stats(zqi_handle_ops_s* handle, uint32_t* request);
int zqi_set_profiler(zqi_profiler_fn blockfilter, zqi_profiler_fn running);
int zqi_set_trace_level(zqi_handle_ops_s* handle, int level);
int zqi_set_trace_handler(zqi_handle_ops_s* handle, zqi_trace_handler_fn handler);
int zqi_set_scan_monitoring(zqi_handle_ops_s* handle, zqa_scan_monitor_config_s* config);
int zqi_get_scan_metrics(zqi_handle_ops_s* handle, zqa_get_scan_metric_s* metrics,
                         unsigned int size);

void tb_dump_stats(tb_dump_s* dump, zqa_stats_v2_s* stats);
void tb_dump_all_conn_track(tb_dump_s* dump, zqa_dump_conntrack_s* snapshot);
void tb_dump_blacklist(tb_dump_s* dump, zqa_blacklist_get_addrs_s* list);
void tb_dump_conn_states(tb_dump_s* dump, zqa_get_conn_states_s* states);
void tb_dump_filter_variable(tb_dump_s* dump, zqa_filter_variable_s* var, int flags);

/* Formats at most size - 1 characters and always terminates. */
int vsnprintf_safe(char* buffer, size_t size, const char* format, va_list args);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(zqa_stats_v2_s) == 6408, "statistics record");
static_assert(offsetof(zqa_stats_v2_s, layout_id) == 24, "statistics layout word");
static_assert(offsetof(zqa_stats_v2_s, section) == 40, "statistics section addresses");
static_assert(offsetof(zqa_stats_v2_s, section1) == ZQA_STATS_SECTION1_OFFSET, "section 1");
static_assert(offsetof(zqa_stats_v2_s, section2) == ZQA_STATS_SECTION2_OFFSET, "section 2");
static_assert(offsetof(zqa_stats_v2_s, section3) == ZQA_STATS_SECTION3_OFFSET, "section 3");
static_assert(sizeof(zqa_dump_conntrack_s) == 16, "conntrack header");
static_assert(offsetof(zqa_dump_conntrack_s, entry_ct) == 4, "conntrack count");
static_assert(offsetof(zqa_dump_conntrack_s, protocol) == 12, "conntrack protocol");
static_assert(sizeof(zqa_conntrack_entry_s) == 72, "conntrack entry");
static_assert(sizeof(zqa_blacklist_get_addrs_s) == 44, "blacklist head");
static_assert(offsetof(zqa_blacklist_get_addrs_s, data_len) == 36, "blacklist length");
static_assert(sizeof(zqa_filter_variable_s) == 8, "filter variable");
static_assert(sizeof(zqa_scan_monitor_config_s) == 16392, "scan monitoring configuration");
static_assert(offsetof(zqa_scan_monitor_config_s, outbound) == 8200, "outbound port set");
static_assert(sizeof(zqa_get_scan_metric_s) == 192, "scan metric record");
static_assert(offsetof(zqa_get_scan_metric_s, counter_ct) == 12, "scan counter count");
static_assert(offsetof(zqa_get_scan_metric_s, entry_ct) == 20, "scan entry count");
static_assert(offsetof(zqa_get_scan_metric_s, counter) == 72, "scan counters");
#endif

#endif
