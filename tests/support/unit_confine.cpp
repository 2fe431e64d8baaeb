// unit_confine UNIT [--fatal | --file-system] -- COMMAND [ARG]...
// Runs COMMAND under a part of a systemd service unit's restrictions, read
// from the unit file itself.
// --file-system: ProtectSystem=strict, in a mount namespace of its own: every
// mount read-only but /dev, /proc, /sys and the virtual board's directory
// ($GATEWAY_ROOT, the stand-in for the board's devices, LEDs and clock).
// Needs CAP_SYS_ADMIN, so it comes before setpriv drops the capabilities.
// Otherwise the seccomp part: SystemCallFilter= (groups
// expanded by "systemd-analyze syscall-filter", so they mean what they mean
// to the systemd that rated the unit), SystemCallErrorNumber=,
// SystemCallArchitectures=native, RestrictAddressFamilies=,
// MemoryDenyWriteExecute=, RestrictNamespaces=yes (clone3 then fails with
// ENOSYS, as systemd makes it, so threads are made with clone) and
// RestrictRealtime=. With --fatal a call outside the filter kills the
// process instead of failing, so that a test sees every call the unit would
// refuse. Capabilities and no-new-privileges are setpriv's part (the caller
// runs this under setpriv).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include <seccomp.h>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "unit_confine: %s\n", what.c_str());
    _exit(125);
}

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Every "Key=value" of the unit's [Service] section, in order.
std::vector<std::pair<std::string, std::string>> service_settings(const char* unit)
{
    std::ifstream in(unit);
    if (!in)
        fail(std::string("cannot read ") + unit);
    std::vector<std::pair<std::string, std::string>> out;
    bool in_service = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            in_service = line == "[Service]";
            continue;
        }
        auto eq = line.find('=');
        if (in_service && eq != std::string::npos)
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// The groups of system calls as this host's systemd defines them.
std::map<std::string, std::vector<std::string>> syscall_groups()
{
    FILE* p = popen("systemd-analyze syscall-filter --no-pager 2>/dev/null", "r");
    if (p == nullptr)
        fail("cannot run systemd-analyze");
    std::map<std::string, std::vector<std::string>> groups;
    std::string current;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        if (line.starts_with("@")) {
            current = line;
            continue;
        }
        auto w = words(line);
        if (current.empty() || w.empty() || w[0][0] == '#')
            continue;
        groups[current].push_back(w[0]);
    }
    pclose(p);
    if (groups.count("@system-service") == 0)
        fail("systemd-analyze syscall-filter gave no groups (is systemd installed?)");
    return groups;
}

void expand(const std::map<std::string, std::vector<std::string>>& groups, const std::string& item,
            std::set<std::string>& out)
{
    if (item[0] != '@') {
        out.insert(item);
        return;
    }
    auto g = groups.find(item);
    if (g == groups.end())
        fail("unknown system call group " + item);
    for (const std::string& i : g->second)
        expand(groups, i, out);
}

struct filter {
    std::set<std::string> allowed;
    std::set<int> families;
    bool restrict_families = false;
    bool deny_write_execute = false;
    bool restrict_namespaces = false;
    bool restrict_realtime = false;
    int error = EPERM;
};

// systemd's reading: the first SystemCallFilter= decides allow or deny list
// (an allow list starts from @default); later ones add to it, or take away
// with "~".
filter read_filter(const char* unit)
{
    auto groups = syscall_groups();
    filter f;
    bool first = true;
    for (auto& [key, value] : service_settings(unit)) {
        if (key == "SystemCallFilter") {
            bool remove = value.starts_with("~");
            if (first && remove)
                fail("deny-list filters are not reproduced");
            if (first)
                expand(groups, "@default", f.allowed);
            first = false;
            std::set<std::string> items;
            for (auto& w : words(remove ? value.substr(1) : value))
                expand(groups, w, items);
            for (auto& s : items)
                remove ? (void)f.allowed.erase(s) : (void)f.allowed.insert(s);
        } else if (key == "SystemCallErrorNumber") {
            if (value != "EPERM")
                fail("only SystemCallErrorNumber=EPERM is reproduced");
        } else if (key == "SystemCallArchitectures") {
            if (value != "native")
                fail("only SystemCallArchitectures=native is reproduced");
        } else if (key == "RestrictAddressFamilies") {
            f.restrict_families = true;
            for (auto& w : words(value)) {
                if (w == "AF_INET")
                    f.families.insert(AF_INET);
                else if (w == "AF_INET6")
                    f.families.insert(AF_INET6);
                else if (w == "AF_UNIX")
                    f.families.insert(AF_UNIX);
                else if (w == "AF_NETLINK")
                    f.families.insert(AF_NETLINK);
                else
                    fail("address family not reproduced: " + w);
            }
        } else if (key == "MemoryDenyWriteExecute") {
            f.deny_write_execute = value == "yes";
        } else if (key == "RestrictNamespaces") {
            if (value != "yes" && value != "no")
                fail("only RestrictNamespaces=yes is reproduced");
            f.restrict_namespaces = value == "yes";
        } else if (key == "RestrictRealtime") {
            f.restrict_realtime = value == "yes";
        }
    }
    if (first)
        fail("the unit has no SystemCallFilter=");
    return f;
}

// libseccomp's SCMP_A* macros are C compound literals.
scmp_arg_cmp arg(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0)
{
    return scmp_arg_cmp{index, op, a, b};
}

void add(scmp_filter_ctx ctx, std::uint32_t action, int nr, std::vector<scmp_arg_cmp> args = {})
{
    int rc = seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(args.size()), args.data());
    if (rc != 0)
        fail(std::string("seccomp rule: ") + std::strerror(-rc));
}

void install(const filter& f, bool fatal)
{
    // The native architecture only: libseccomp kills calls of any other ABI.
    scmp_filter_ctx ctx = seccomp_init(fatal ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ERRNO(f.error));
    if (ctx == nullptr)
        fail("seccomp_init");
    const int nr_socket = seccomp_syscall_resolve_name("socket");
    const int nr_mmap = seccomp_syscall_resolve_name("mmap");
    const int nr_shmat = seccomp_syscall_resolve_name("shmat");
    std::set<int> conditional;
    if (f.restrict_families)
        conditional.insert(nr_socket);
    if (f.deny_write_execute)
        conditional.insert({nr_mmap, seccomp_syscall_resolve_name("mprotect"),
                            seccomp_syscall_resolve_name("pkey_mprotect"), nr_shmat});
    if (f.restrict_namespaces)
        for (const char* name : {"clone", "clone3", "unshare", "setns"})
            conditional.insert(seccomp_syscall_resolve_name(name));
    if (f.restrict_realtime)
        conditional.insert(seccomp_syscall_resolve_name("sched_setscheduler"));
    for (const std::string& name : f.allowed) {
        int nr = seccomp_syscall_resolve_name(name.c_str());
        if (nr == __NR_SCMP_ERROR || nr < 0 || conditional.count(nr))
            continue; // not a call of this architecture, or handled below
        add(ctx, SCMP_ACT_ALLOW, nr);
    }
    if (f.restrict_families && f.allowed.count("socket")) {
        // Another family fails as systemd makes it fail.
        for (int family = 0; family < AF_MAX; ++family)
            add(ctx, f.families.count(family) ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EAFNOSUPPORT), nr_socket,
                {arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))});
    }
    if (f.deny_write_execute) {
        constexpr scmp_datum_t wx = PROT_WRITE | PROT_EXEC;
        if (f.allowed.count("mmap"))
            for (scmp_datum_t ok : {scmp_datum_t{0}, scmp_datum_t{PROT_WRITE}, scmp_datum_t{PROT_EXEC}})
                add(ctx, SCMP_ACT_ALLOW, nr_mmap, {arg(2, SCMP_CMP_MASKED_EQ, wx, ok)});
        for (const char* name : {"mprotect", "pkey_mprotect"})
            if (int nr = seccomp_syscall_resolve_name(name); nr >= 0 && f.allowed.count(name))
                add(ctx, SCMP_ACT_ALLOW, nr, {arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
        if (nr_shmat >= 0 && f.allowed.count("shmat"))
            add(ctx, SCMP_ACT_ALLOW, nr_shmat, {arg(2, SCMP_CMP_MASKED_EQ, SHM_EXEC, 0)});
    }
    if (f.restrict_namespaces) {
        constexpr scmp_datum_t ns = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                    CLONE_NEWPID | CLONE_NEWNET;
        // Flags are the first argument of clone on the hosts the tests run on.
        for (const char* name : {"clone", "unshare"})
            if (f.allowed.count(name))
                add(ctx, SCMP_ACT_ALLOW, seccomp_syscall_resolve_name(name), {arg(0, SCMP_CMP_MASKED_EQ, ns, 0)});
        if (f.allowed.count("clone3"))
            add(ctx, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name("clone3"));
    }
    if (f.restrict_realtime && f.allowed.count("sched_setscheduler"))
        for (int policy : {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE})
            add(ctx, SCMP_ACT_ALLOW, seccomp_syscall_resolve_name("sched_setscheduler"),
                {arg(1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(policy))});
    int rc = seccomp_load(ctx);
    if (rc != 0)
        fail(std::string("seccomp_load: ") + std::strerror(-rc));
    seccomp_release(ctx);
}

bool below(const std::string& path, const std::string& dir)
{
    return path == dir || path.starts_with(dir + "/");
}

// Mount points come escaped in mountinfo: "\040" for a space and so on.
std::string unescape(const std::string& in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size()) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += in[i];
        }
    }
    return out;
}

void remount(const std::string& where, bool read_only)
{
    struct statvfs st {};
    if (statvfs(where.c_str(), &st) != 0)
        return; // hidden under another mount, or gone
    // Flags a mount has must be kept, or the kernel refuses the remount.
    unsigned long flags = MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0);
    if (st.f_flag & ST_NOSUID)
        flags |= MS_NOSUID;
    if (st.f_flag & ST_NODEV)
        flags |= MS_NODEV;
    if (st.f_flag & ST_NOEXEC)
        flags |= MS_NOEXEC;
    if (mount(nullptr, where.c_str(), nullptr, flags, nullptr) != 0)
        fail("remount " + where + ": " + std::strerror(errno));
}

void confine_file_system(const char* unit)
{
    std::string protect;
    for (auto& [key, value] : service_settings(unit))
        if (key == "ProtectSystem")
            protect = value;
    if (protect != "strict")
        fail("only ProtectSystem=strict is reproduced");
    const char* board = std::getenv("GATEWAY_ROOT");
    if (board == nullptr || board[0] != '/')
        fail("--file-system needs GATEWAY_ROOT, an absolute path");
    if (unshare(CLONE_NEWNS) != 0)
        fail(std::string("unshare: ") + std::strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail(std::string("private mounts: ") + std::strerror(errno));
    std::ifstream info("/proc/self/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(info, line);) {
        auto w = words(line);
        if (w.size() > 4)
            points.push_back(unescape(w[4]));
    }
    for (const std::string& p : points)
        if (!below(p, "/dev") && !below(p, "/proc") && !below(p, "/sys"))
            remount(p, true);
    if (mount(board, board, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail(std::string("bind ") + board + ": " + std::strerror(errno));
    remount(board, false);
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: unit_confine UNIT [--fatal | --file-system] -- COMMAND [ARG]...";
    if (argc < 4)
        fail(usage);
    const char* unit = argv[1];
    int i = 2;
    const std::string mode = argv[i][0] == '-' && argv[i][1] == '-' && argv[i][2] != '\0' ? argv[i++] : "";
    if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc)
        fail(usage);
    if (mode == "--file-system")
        confine_file_system(unit);
    else if (mode == "--fatal" || mode.empty())
        install(read_filter(unit), mode == "--fatal");
    else
        fail(usage);
    execvp(argv[i + 1], argv + i + 1);
    fail(std::string("exec ") + argv[i + 1] + ": " + std::strerror(errno));
}
