/* qemu plugin (bench only): instructions executed per guest thread (vCPU).
   Whenever the file TRIGGER (plugin argument trigger=) appears, the counts
   so far are written to OUT (argument out=), one "vcpu count" line each,
   and TRIGGER is removed. Checked at every system call of the program. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

#define MAXV 256
static unsigned long long counts[MAXV];
static char out[512];
static char trigger[512];

static void exec(unsigned int vcpu, void *n)
{
    if (vcpu < MAXV)
        counts[vcpu] += (unsigned long long)(size_t)n;
}

static void trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    qemu_plugin_register_vcpu_tb_exec_cb(tb, exec, QEMU_PLUGIN_CB_NO_REGS, (void *)(size_t)qemu_plugin_tb_n_insns(tb));
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                       uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8)
{
    (void)id, (void)vcpu, (void)num, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
    if (access(trigger, F_OK) != 0 || unlink(trigger) != 0)
        return;
    char tmp[600];
    snprintf(tmp, sizeof tmp, "%s.tmp", out);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return;
    for (int i = 0; i < MAXV; i++)
        if (counts[i])
            fprintf(f, "%d %llu\n", i, counts[i]);
    fclose(f);
    rename(tmp, out);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (!strncmp(argv[i], "out=", 4))
            snprintf(out, sizeof out, "%s", argv[i] + 4);
        if (!strncmp(argv[i], "trigger=", 8))
            snprintf(trigger, sizeof trigger, "%s", argv[i] + 8);
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, trans);
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    return 0;
}
