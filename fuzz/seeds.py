#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the texts and replies the tests use. fuzz_conn_metrics and
fuzz_driver read their input through libFuzzer's FuzzedDataProvider; their
seeds are encoded here the way it reads them (strings and byte runs from the
front, numbers from the back).
"""
import os
import struct

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

POLICY = [
    b'{"SYS_THR_RUNQ":{"value":150}}',
    b'{"SYS_THR_RUNQ":150}',
    b'{"SYS_THR_RUNQ":{"value":"150"}}',
    b'{"SYS_THR_RUNQ":{"value":200.5}}',
    b'{"SYS_CONF_CONN_REFUSAL_PORT":"443"}',
    b'{"SYS_CONF_CONN_REFUSAL_OUTBOUND":0,"SYS_CONF_RECOVER_FACTOR":0.1}',
    b'{"sys_thr_runq":{"VALUE":150},"Sys_Conf_Unload_Driver":1}',
    b'{"SYS_THR_RUNQ":{"value":20},"SYS_THR_RUNQ":{"value":30}}',
    b'{"SYS_THR_CONN_REFUSAL_PCT":{"value":10},"SYS_THR_RUNQ":{"value":150},'
    b'"SYS_THR_CONN_EST_PER_CPU":{"value":50},"SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU":{"value":100},'
    b'"SYS_THR_FREE_MEM":{"value":20},"SYS_THR_MAX_ITERATION_INVL":{"value":30},'
    b'"SYS_CONF_MIN_ACT_DURATION":10.9,"SYS_CONF_UNLOAD_DRIVER":1}',
    b'{"SYS_CONF_CONN_REFUSAL_PORT":1e999}',
    b'[1,2]',
    b'not json',
    b'{"SYS_THR_RUNQ": xyz}',
    b'{\n\t"SYS_CONF_CONN_REFUSAL_PORT":\t443,\n\t"SYS_THR_RUNQ":\t{\n\t\t"value":\t150\n\t}\n}\n',
]

RUNQ = b"SYSTEM_RUNQ_PCT_THRESHOLD="
CONFIG = [
    b"",
    b"# comment\n\nOTHER_SETTING=1\n",
    RUNQ + b"150\n",
    RUNQ + b"200.5\n" + RUNQ + b"0\n" + RUNQ + b"nan\n" + RUNQ + b"1e60\n",
    b" " + RUNQ + b"150\nSYSTEM_RUNQ_PCT_THRESHOLD = 150\nsystem_runq_pct_threshold=150\n",
    RUNQ + b"150 # busy hosts\n" + RUNQ + b"1.5e2\n" + RUNQ + b"0x1.2cp7\n",
    RUNQ + b"150\r\nSYSTEM_UNLOAD_DRIVER=1",
    b"SYSTEM_CONNECTION_REFUSAL_PORT=8080\nSYSTEM_CONNECTION_REFUSAL_OUTBOUND=1\n"
    b"SYSTEM_RECOVERY_FACTOR=0.1\nSYSTEM_MIN_ACT_DURATION=12.7\n"
    b"SYSTEM_CONNECTION_REFUSAL_PCT_THRESHOLD=33.3\nSYSTEM_RUNQ_PCT_THRESHOLD=150.25\n"
    b"SYSTEM_CONNECTION_ESTABLISHED_PER_CPU=9999999\nSYSTEM_TOTAL_SCAN_MBYTES_PER_CPU=0.001\n"
    b"SYSTEM_MIN_FREE_MEM_PCT=24.9\nSYSTEM_MAX_ITERATION_INTERVAL=59.99\nSYSTEM_UNLOAD_DRIVER=1\n",
    b"x" * 1023 + RUNQ + b"150\n",
    b"SYSTEM_RUNQ\0_PCT_THRESHOLD=150\nx\0" + RUNQ + b"15\0" b"0\n",
]

UPTIME = [
    b" 10:14:01 up 3 days,  2:01,  2 users,  load average: 0.52, 0.58, 0.59\n",
    b"load average: 1.25, 0.80, 0.60\nload average: 9.00, 9.00, 9.00\n",
    b"load average:\t 3e2, 1",
    b"load averages: 1.25 0.80 0.60\n",
    b"load average: 1.25\n",
    b"load average: 1.25x, 1.00\n",
    b"load average:   , 1.00",
    b"load average: 1e999, 1.00",
    b"x" * 300 + b" load average: 2.00, 1.00, 0.50\n",
]

NPROC = [b"8\n", b"  12\n", b"16 processing units\n", b"0\n", b"", b"eight\n"]

MEMINFO = [
    b"MemTotal:       16318412 kB\nMemFree:         1234567 kB\nMemAvailable:    9 kB\n",
    b"MemTotal:       2048 kB\nBuffers: 1 kB\n",
    b"MemTotal:\nMemFree: 512 kB\n",
    b"MemFree: 50 kB\nMemTotal: 100 kB\nMemTotal: 999 kB\nMemFree: x\n",
    b"A" * 700 + b"\nMemTotal: 64 kB\n" + b" " * 250 + b"MemFree: 9 kB\nMemFree: 32 kB\n",
    b"HugeMemTotal: 64 kB\nmemtotal: 1 kB\nMemTotal:512",
]

VMSTAT = [
    b"\nSystem configuration: lcpu=4 mem=8192MB ent=2.00\n\n"
    b"kthr    memory              page              faults              cpu          time\n"
    b"----- ----------- ------------------------ ------------ ----------------------- --------\n"
    b" r  b   avm   fre  re  pi  po  fr   sr  cy  in   sy  cs us sy id wa    hr mi se\n"
    b" 1  0 401234  8512   0   0   0   0    0   0  25  310 222  3  4 93  0    12:01:30\n",
    b"configuration: a=1 b=2MB c=3\nconfiguration: ==lcpu===4 mem==  77\n",
    b"wa null avm r\n12:30:01 -5 99999999999999999999999 7x\n",
    b"avmx nullx null null\na: b 31\n",
    b" r  b  swpd   free\n",
]


class Provider:
    """Builds an input for FuzzedDataProvider: the front and the back parts."""

    def __init__(self):
        self.front = b""
        self.back = b""  # in the order consumed: the input's last byte first

    def string(self, text):  # ConsumeRandomLengthString
        self.front += text.replace(b"\\", b"\\\\") + b"\\;"

    def raw(self, data):  # ConsumeBytes
        self.front += data

    def byte(self, value):  # ConsumeBool, ConsumeIntegral<uint8_t>, small ranges
        self.back += bytes([value & 0xFF])

    def u64(self, value):  # ConsumeIntegral<uint64_t>: the first byte consumed is the highest
        self.back += struct.pack(">Q", value)

    def data(self):
        return self.front + self.back[::-1]


def conn_seed(utf8, adds):
    """adds: (key, attributes, count); an int count is a small one (-3..5), a
    float one is given by its bits."""
    p = Provider()
    p.byte(1 if utf8 else 0)
    for key, attributes, count in adds:
        p.string(key)
        p.string(attributes)
        if isinstance(count, int):
            p.byte(1)
            p.byte(count + 3)
        else:
            p.byte(0)
            p.u64(struct.unpack("<Q", struct.pack("<d", count))[0])
    return p.data()


CONN = [
    conn_seed(False, [(b"k", b"a\t1", 3), (b"k", b"a\t2", 4)]),
    conn_seed(False, [(b"k", b"flags\t257", 1), (b"j", b"flags\t-1", 1)]),
    conn_seed(False, [(b"k", b"pid\t1234\ndst_port\t443\nprocess\tnginx", 1),
                      (b"l", b"tls_version\t771\ncipher\t49199\ncontainer_type\t2", 2)]),
    conn_seed(False, [(b"k", b"pid\t4294967297\nnote\ta\tb\nname\tvalue\r\n\n\tvalue", 1)]),
    conn_seed(False, [(b"k", b"", 2.7), (b"k", b"", -1.0), (b"m", b"", float("nan"))]),
    conn_seed(False, [(b"\xff", b"id\t1", 1), (b"\xfe", b"id\t2", 1), (b"a\0b", b"id\tnul", 1)]),
    conn_seed(True, [(b"\xc3\xa9", b"name\tcaf\xc3\xa9", 1), (b"\xf0\x9f\x98\x80", b"name\tx", 1)]),
    conn_seed(False, [(b"k", b"pid\t7\nname\tcaf\xe9\nv\tx\0y\ncaf\xe9\tz", 1)]),
]

# fuzz_driver: the operations in the order the target reads their replies,
# with the fields of each (the target's table) and the calls it answers.
DRIVER_OPS = [
    ("zqi_get_stats", 5, 1), ("zqi_get_conntrack", 3, 3), ("zqi_get_blacklist", 2, 2),
    ("zqi_get_profile_stats", 1, 2), ("zqi_get_scan_metrics", 6, 1), ("zqi_get_conn_states", 1, 1),
    ("zqi_get_var", 1, 1), ("zqi_set_scan_monitoring", 0, 1), ("zqi_driver_available", None, 8),
    ("zqi_get_error", None, 8), ("zqi_get_varv", 2, 173),
]


def driver_seed(scan, replies, errors=()):
    """replies: {(operation, call): (rc_choice, [(field, bytes)])}; errors: texts of
    the zqi_get_error calls in order. Unnamed calls succeed and write nothing."""
    p = Provider()
    p.byte(1 if scan else 0)
    p.byte(1)  # first run: configure the port
    p.byte(4)  # 45 seconds since the previous cycle
    for name, fields, calls in DRIVER_OPS:
        for call in range(calls):
            if name == "zqi_driver_available":
                p.byte(0)  # available
                continue
            if name == "zqi_get_error":
                text = errors[call] if call < len(errors) else b""
                p.byte(len(text))
                p.raw(text)
                continue
            rc, writes = replies.get((name, call), (0, []))
            p.byte(rc)
            p.byte(len(writes))
            for field, data in writes:
                p.byte(field)
                p.raw(data)
    return p.data()


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


DRIVER = [
    driver_seed(False, {}),
    # 5 connections: 2 UDP, 3 TCP.
    driver_seed(False, {("zqi_get_conntrack", 0): (0, [(0, u16(5))]),
                        ("zqi_get_conntrack", 1): (0, [(0, u16(2))]),
                        ("zqi_get_conntrack", 2): (0, [(0, u16(3))])}),
    # A blacklist of 3 addresses (12 bytes), a profile blob of 48 bytes.
    driver_seed(False, {("zqi_get_blacklist", 0): (0, [(0, u32(12)), (1, u32(3))]),
                        ("zqi_get_blacklist", 1): (0, [(0, u32(12)), (1, u32(3))]),
                        ("zqi_get_profile_stats", 0): (0, [(0, u32(48))]),
                        ("zqi_get_profile_stats", 1): (0, [(0, u32(48))])}),
    # The statistics layout word at 26 rewritten; the driver's error text with a "%".
    driver_seed(False, {("zqi_get_stats", 0): (0, [(1, u16(31))])}, [b"busy 100% %s"]),
    # A failed UDP request (code -1) and a failed blacklist query.
    driver_seed(False, {("zqi_get_conntrack", 0): (0, [(0, u16(4))]),
                        ("zqi_get_conntrack", 1): (224, []),
                        ("zqi_get_blacklist", 0): (226, [])}, [b"E", b"no room"]),
    # A blacklist length that no 32-bit size can hold.
    driver_seed(False, {("zqi_get_blacklist", 0): (0, [(0, u32(0xFFFFFFF0))])}),
    # The scan step: 10 counters of one entry.
    driver_seed(True, {("zqi_get_scan_metrics", 0): (0, [(0, u32(10)), (1, u32(1)),
                                                          (2, struct.pack("<Q", 1000))])}),
    driver_seed(True, {("zqi_get_scan_metrics", 0): (0, [(0, u32(0xFFFFFFFF)), (1, u32(7))])}),
]

TARGETS = {
    "fuzz_policy": POLICY, "fuzz_config": CONFIG, "fuzz_uptime": UPTIME, "fuzz_nproc": NPROC,
    "fuzz_meminfo": MEMINFO, "fuzz_vmstat": VMSTAT, "fuzz_conn_metrics": CONN,
    "fuzz_driver": DRIVER,
}


def main():
    for target, seeds in TARGETS.items():
        directory = os.path.join(CORPUS, target)
        os.makedirs(directory, exist_ok=True)
        for number, seed in enumerate(seeds, 1):
            with open(os.path.join(directory, "seed-%02d" % number), "wb") as out:
                out.write(seed)


if __name__ == "__main__":
    main()
