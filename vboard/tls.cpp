// Test credentials for the gateway's Modbus/TCP Security server, made with
// the openssl command when missing: a CA (its key kept in sim/tls-ca.key,
// outside what the gateway reads), the server's certificate and key, one
// client certificate per role, and the rules for those roles.
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files.hpp"
#include "vboard.hpp"

namespace fs = std::filesystem;

namespace {

// Each credential file is looked for on disk first and only what is absent gets generated, so a
// second run leaves existing files alone. Control runs from the CA to the server pair to one pair
// per role, because each later certificate needs the CA's key to sign it. Every step makes a key,
// then a signing request, then a certificate, each through a child openssl process whose exit
// status is the only result read. The steps share one temporary extensions file, which must be
// written before the first certificate and is removed at the end.
struct client_role {
    const char* name;
    const char* rules;
};

// The name is used for the file names, the subject, the extension section and the role inside the
// certificate, and the rules text must begin with that same name. A role added here gets a
// certificate on the next run, but its rules are written only if roles.conf does not exist yet.
constexpr std::array<client_role, 2> ROLES = {{
    {"operator", "operator  read   *  *\noperator  write  *  *\n"},
    {"viewer", "viewer    read   *  *\n"},
}};

constexpr const char* RULES_HEAD = "# What each role may do on port 802 (see docs/tls.md).\n"
                                   "# role     access functions references\n";

// Extensions of each kind of certificate; the role extension is added per
// client.
constexpr const char* EXTENSIONS = R"([ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
authorityKeyIdentifier = keyid
)";

// Runs args[0], found through PATH, and waits for it; true only for a normal exit with status 0. A
// program that cannot be executed ends as status 127, so it counts as a failure too.
bool run_quiet(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Redirected in the child only: vboard's own streams stay as they are, and openssl has no
        // terminal input to wait for.
        freopen("/dev/null", "r", stdin);
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // pid is tested first because after a failed fork it is -1, and waitpid(-1) would collect some
    // other child of vboard.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_key(const fs::path& key)
{
    bool ok = run_quiet(
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key.string()});
    if (ok)
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    return ok;
}

// A certificate for key, signed by the CA (or by key itself for the CA).
bool make_cert(const fs::path& dir, const fs::path& key, const fs::path& crt, const std::string& subject,
               const std::string& section, const fs::path& ca_crt, const fs::path& ca_key, int days)
{
    const fs::path csr = dir / "request.csr";
    if (!run_quiet({"openssl", "req", "-new", "-key", key.string(), "-subj", subject, "-out", csr.string()}))
        return false;
    std::vector<std::string> args = {"openssl",
                                     "x509",
                                     "-req",
                                     "-in",
                                     csr.string(),
                                     "-days",
                                     std::to_string(days),
                                     "-sha256",
                                     "-extfile",
                                     (dir / "extensions.cnf").string(),
                                     "-extensions",
                                     section,
                                     "-out",
                                     crt.string()};
    // The section name also chooses the signer: "ca" signs with its own key and ignores ca_crt and
    // ca_key, so the caller may pass them empty.
    if (section == "ca") {
        args.insert(args.end(), {"-signkey", key.string()});
    } else {
        // No serial given: openssl draws a random one for each certificate,
        // so that revoking one revokes no other.
        args.insert(args.end(), {"-CA", ca_crt.string(), "-CAkey", ca_key.string()});
    }
    bool ok = run_quiet(args);
    // Every call uses the same request file name in dir, so calls must follow one another, not
    // overlap.
    fs::remove(csr);
    return ok;
}

} // namespace

void tls_make_credentials(const std::string& root, void (*note)(const std::string&))
{
    const fs::path tls = fs::path(root) / "etc/gateway/tls";
    const fs::path clients = tls / "clients";
    const fs::path ca_key = fs::path(root) / "sim/tls-ca.key";
    const fs::path ca_crt = tls / "ca.crt";
    std::error_code ec;
    fs::create_directories(clients, ec);
    fs::create_directories(fs::path(root) / "sim", ec);
    const fs::path work = fs::path(root) / "sim";
    std::string ext = EXTENSIONS;
    // For operator this adds a section [client_operator] carrying the role "operator"; make_cert
    // later asks for it by that exact name.
    for (const client_role& r : ROLES)
        ext += std::string("[client_") + r.name +
               "]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = clientAuth\nauthorityKeyIdentifier = keyid\n"
               "1.3.6.1.4.1.50316.802.1 = ASN1:UTF8String:" +
               r.name + "\n";
    write_text(work / "extensions.cnf", ext);

    std::vector<std::string> made;
    bool ok = true;
    if (!fs::exists(ca_crt)) {
        ok = make_key(ca_key) && make_cert(work, ca_key, ca_crt, "/CN=vboard test CA", "ca", {}, {}, 3650);
        made.push_back("ca.crt");
    }
    // With a ca.crt but no sim/tls-ca.key nothing can be signed: server and client pairs are
    // skipped, and ok stays true.
    const bool can_sign = fs::exists(ca_key) && fs::exists(ca_crt);
    // Either half missing remakes both, since a certificate fits only the key it was requested
    // with.
    if (ok && can_sign && (!fs::exists(tls / "server.crt") || !fs::exists(tls / "server.key"))) {
        ok = make_key(tls / "server.key") &&
             make_cert(work, tls / "server.key", tls / "server.crt", "/CN=localhost", "server", ca_crt, ca_key, 825);
        made.push_back("server.crt");
    }
    for (const client_role& r : ROLES) {
        const fs::path crt = clients / (std::string(r.name) + ".crt");
        const fs::path key = clients / (std::string(r.name) + ".key");
        // Once a step has failed, the remaining roles are skipped.
        if (!ok || !can_sign || (fs::exists(crt) && fs::exists(key)))
            continue;
        ok = make_key(key) && make_cert(work, key, crt, std::string("/CN=vboard ") + r.name,
                                        std::string("client_") + r.name, ca_crt, ca_key, 825);
        made.push_back(std::string("clients/") + r.name + ".crt");
    }
    // Independent of ok and of the CA; an existing file is kept, so edited rules survive.
    if (!fs::exists(tls / "roles.conf")) {
        std::string rules = RULES_HEAD;
        for (const client_role& r : ROLES)
            rules += r.rules;
        write_text(tls / "roles.conf", rules);
        made.push_back("roles.conf");
    }
    fs::remove(work / "extensions.cnf", ec);
    // Names enter made even when their step failed, so the list is told only when ok held
    // throughout; if nothing was missing, nothing is said.
    if (!ok)
        note("could not make the TLS test credentials (is openssl installed?)");
    else if (!made.empty()) {
        std::string list;
        for (const auto& m : made)
            list += " " + m;
        note("made TLS test credentials in " + tls.string() + ":" + list);
    }
}
