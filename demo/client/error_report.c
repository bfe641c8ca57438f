/* The client's crash reporter: collects a short report about the machine and the client and
   writes it to standard output (the real one would send it). */
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#define STR2(x) #x
#define STR(x) STR2(x)

static void field(const char *name, const char *value)
{
    printf("%-10s %s\n", name, value && *value ? value : "-");
}

int main(int argc, char **argv)
{
    struct utsname u;
    if (uname(&u) != 0)
        memset(&u, 0, sizeof u);
    char when[64] = "";
    const time_t now = time(NULL);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
    field("client", STR(VLR_VERSION) ".0");
    field("time", when);
    field("system", u.sysname);
    field("release", u.release);
    field("machine", u.machine);
#if VLR_VERSION >= 2
    char cwd[4096];
    field("directory", getcwd(cwd, sizeof cwd));
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    char memory[32];
    snprintf(memory, sizeof memory, "%ld MiB", pages > 0 && size > 0 ? pages / 1024 * size / 1024 : 0L);
    field("memory", memory);
#endif
    field("report", argc > 1 ? argv[1] : "no crash file given");
    return 0;
}
