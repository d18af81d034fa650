// The command runner: commands run as popen(command, "r") runs them (through
// /bin/sh -c, with the process's search path, the output on a stream), but
// with a time limit, in a process group of their own that holds the shell
// and whatever it started, so that they can be ended together. Each starts
// clean: descriptors 0 to 2 only (standard input from /dev/null), an empty
// signal mask and default dispositions, and the agent's environment with
// LC_ALL=C, the locale whose numbers the callers' parsers read.
//
// No terminal of the agent's can stop them: a process group of the
// terminal's session that is not in the foreground is stopped when it
// writes to a terminal set to "tostop", or reads from it. So while the agent
// has a controlling terminal, the commands run in a session of their own,
// which has none. Without one (an agent as a service runs so) a process
// group is enough, and cheaper: a new session also makes a new scheduling
// group of the kernel's (autogroup), set up and torn down for every command.
#ifndef FC_PLUGINS_FILTER_CORE_COMMANDRUNNER_H
#define FC_PLUGINS_FILTER_CORE_COMMANDRUNNER_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace Filter {

// A command while it runs.
struct CommandRun {
    pid_t pid;         // the shell, leader of its process group
    int fd;            // read end of its output; -1 once closed
    int64_t deadline;  // CLOCK_MONOTONIC, nanoseconds
    bool expired;      // the limit passed while its output was read
};

// Starts `command` through the shell with its output on *out; 0, or the
// error number when it cannot be started (ENOMEM for want of memory). The
// time limit runs from here.
int startCommand(const char* command, CommandRun& run, FILE** out);

// Closes the output (a command still writing then meets a closed pipe, as
// with pclose) and reaps the shell; true when the command ended within the
// limit. Past the limit the command is ended and reaped, and false returned.
bool finishCommand(FILE* out, CommandRun& run);

// The commands' time limit in seconds, as a timeout trace names it.
double commandTimeLimitSeconds();

}  // namespace Filter

#endif
