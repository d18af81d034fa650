// Prints, as a Lua chunk, the facts of the health monitor that the operator's
// tools need (examples/lib/health_rows.lua loads it as health_facts): the
// configuration rows with their keys, forms and ranges, the health metrics in
// the status line's order with their direction, the port check's error lines,
// the action codes with their meanings and the layout of the scan record.
// The build runs it and puts its output beside fc.so, so that the tools read
// the module's own tables and spell none of them.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdio>

#include "SystemHealthInternal.h"
#include "zqi.h"

namespace {

// `text` as a Lua string literal.
void printQuoted(const char* text) {
    putchar('"');
    for (const char* c = text; *c; ++c) {
        if (*c == '"' || *c == '\\') putchar('\\');
        putchar(*c);
    }
    putchar('"');
}

void printConfigRows() {
    printf(
        "  -- The configuration rows in the module's order: the policy key, the\n"
        "  -- file key (with its \"=\"), the form of the policy member and the\n"
        "  -- largest value accepted.\n"
        "  config = {\n");
    for (const zqa_syshealth_config_t& row : zqa_syshealth_config) {
        printf("    {key = ");
        printQuoted(row.json_key);
        printf(", fileKey = ");
        printQuoted(row.file_key);
        printf(", form = \"%s\", max = %.17g},\n",
               row.json_type == cJSON_Object ? "object" : "number", row.max_value);
    }
    printf("  },\n");
}

void printMetrics() {
    printf(
        "  -- The health metrics in the order of the status line: the name of the\n"
        "  -- threshold traces, the short name and whether the threshold is a\n"
        "  -- floor (breached below it) or a ceiling (breached above it).\n"
        "  metrics = {\n");
    for (const health_metric_t& metric : health_metrics) {
        printf("    {name = ");
        printQuoted(metric.name);
        printf(", short = ");
        printQuoted(metric.short_name);
        printf(", direction = \"%s\"},\n", metric.lower_bound ? "floor" : "ceiling");
    }
    printf("  },\n");
}

void printPortErrors() {
    printf(
        "  -- The port check's error lines by the policy key whose threshold each unsets.\n"
        "  portErrors = {\n");
    for (const PortDependentRow& row : kPortDependentRows) {
        printf("    [");
        printQuoted(row.message);
        printf("] = ");
        printQuoted(zqa_syshealth_config[row.config_row].json_key);
        printf(",\n");
    }
    printf("  },\n");
}

void printActions() {
    printf("  -- What each action code tells the caller.\n  actions = {\n");
    for (const HealthActionRow& row : kHealthActionRows) {
        printf("    [%d] = ", row.action);
        printQuoted(row.meaning);
        printf(",\n");
    }
    printf("  },\n");
}

void printScanRecord() {
    printf(
        "  -- The scan record: byte offsets of its fields (from 0), the number of\n"
        "  -- counters of an entry and the direction that asks for outbound ones.\n"
        "  scan = {\n"
        "    direction = %zu, port = %zu, counter_ct = %zu, entry_ct = %zu, counter = %zu,\n"
        "    counters = %d, outbound = %d,\n"
        "  },\n",
        offsetof(zqa_get_scan_metric_s, direction), offsetof(zqa_get_scan_metric_s, port),
        offsetof(zqa_get_scan_metric_s, counter_ct), offsetof(zqa_get_scan_metric_s, entry_ct),
        offsetof(zqa_get_scan_metric_s, counter), static_cast<int>(ZQA_SCAN_COUNTERS),
        static_cast<int>(ZQA_SCAN_OUTBOUND));
}

}  // namespace

int main() {
    printf(
        "-- The health monitor's facts, printed from fc's tables by health-facts\n"
        "-- when fc is built. Not to be edited: the build writes it anew.\n"
        "return {\n");
    printConfigRows();
    printMetrics();
    printPortErrors();
    printActions();
    printScanRecord();
    printf("}\n");
    return fflush(stdout) != 0 || ferror(stdout) ? 1 : 0;
}
