// Test-only: kha_omni_ctc_transcribe with a ggml back end that registers GPUs
// named Vulkan0, Vulkan1, ... reporting PCI ids and computing on the CPU.
//
// KYO_TEST_FAKE_GPUS: comma-separated PCI ids, one per GPU ("-" for a GPU
// without a PCI id; empty or unset: no GPU).
// KYO_TEST_FAKE_GPU_FAIL_INIT=1: starting any of them fails ("throw": by throwing).
// KYO_TEST_FAKE_GPU_CHANGE_ON_INIT=ID: a started GPU then reports ID.
// KYO_TEST_FAKE_GPU_THROW=alloc|compute: its buffers or its graph runs fail by throwing.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runner.hpp"

namespace {

// Per-GPU data, reached through each fake device's context pointer. name and description are set
// from the device's position in the list. pci is reported only while has_pci is true; otherwise
// dev_props gives a null device id.
struct FakeDevice {
    std::string name, description, pci;
    bool has_pci = false;
};

// Both vectors hold one entry per item in KYO_TEST_FAKE_GPUS, in the same order: g_dev_objects[i]
// points at g_devices[i]. reg_get hands out raw pointers into g_dev_objects, so neither vector may
// be cleared or reallocated once registration has happened.
std::vector<std::unique_ptr<FakeDevice>> g_devices;
std::vector<std::unique_ptr<ggml_backend_device>> g_dev_objects;

// Every fake backend points its guid at this single value.
ggml_guid g_guid = {0x6b, 0x79, 0x6f, 0x2d, 0x66, 0x61, 0x6b, 0x65, 0x2d, 0x67, 0x70, 0x75, 0x00, 0x00, 0x00, 0x01};

// Declared ahead because dev_init, defined before it, checks KYO_TEST_FAKE_GPU_THROW.
bool env_is(const char *name, const char *value);

// dev_init installs this as graph_compute when KYO_TEST_FAKE_GPU_THROW is "compute", so every
// graph run on that backend throws instead of computing.
enum ggml_status throwing_compute(ggml_backend_t, ggml_cgraph *) { throw std::runtime_error("device lost"); }

// Precondition: dev was built in register_fake_gpus, whose context is a FakeDevice.
FakeDevice *fake(ggml_backend_dev_t dev) { return static_cast<FakeDevice *>(dev->context); }

// base must stay the first member: dev_init returns &fb->base, and backend_free casts that pointer
// back to the whole FakeBackend. cpu is the real CPU backend that the copied interface computes
// with.
struct FakeBackend {
    ggml_backend base;
    ggml_backend_t cpu;
};

const char *backend_name(ggml_backend_t b) { return fake(b->device)->name.c_str(); }

// The wrapped CPU backend is freed here, before the wrapper that shares its context.
void backend_free(ggml_backend_t b) {
    auto *fb = reinterpret_cast<FakeBackend *>(b);
    ggml_backend_free(fb->cpu);
    delete fb;
}

const char *dev_name(ggml_backend_dev_t d) { return fake(d)->name.c_str(); }
const char *dev_description(ggml_backend_dev_t d) { return fake(d)->description.c_str(); }
// Every fake GPU reports 2^30 bytes (1 GiB) as both free and total memory.
void dev_memory(ggml_backend_dev_t, size_t *free, size_t *total) {
    *free = size_t(1) << 30;
    *total = size_t(1) << 30;
}
enum ggml_backend_dev_type dev_type(ggml_backend_dev_t) { return GGML_BACKEND_DEVICE_TYPE_GPU; }
void dev_props(ggml_backend_dev_t d, ggml_backend_dev_props *p) {
    p->name = dev_name(d);
    p->description = dev_description(d);
    dev_memory(d, &p->memory_free, &p->memory_total);
    p->type = GGML_BACKEND_DEVICE_TYPE_GPU;
    // A device listed as "-" gets a null device_id, which is how a GPU without a PCI id looks to
    // the runner.
    p->device_id = fake(d)->has_pci ? fake(d)->pci.c_str() : nullptr;
    p->caps = {false, false, false, false};
}

// Order matters. The failure switches are checked before anything is allocated. The PCI id is
// changed only after the CPU backend exists, so a start that fails leaves the reported id
// untouched. For example, KYO_TEST_FAKE_GPUS=0000:01:00.0 with
// KYO_TEST_FAKE_GPU_CHANGE_ON_INIT=0000:02:00.0 reports the first id before the start and the
// second after it.
ggml_backend_t dev_init(ggml_backend_dev_t d, const char *) {
    const char *fail = std::getenv("KYO_TEST_FAKE_GPU_FAIL_INIT");
    // Only the exact values "1" (return null) and "throw" (throw) take effect; any other value
    // starts normally.
    if (fail && std::strcmp(fail, "1") == 0) return nullptr;
    if (fail && std::strcmp(fail, "throw") == 0) throw std::runtime_error("device lost");  // as Vulkan does
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (!cpu) return nullptr;
    if (const char *change = std::getenv("KYO_TEST_FAKE_GPU_CHANGE_ON_INIT")) {
        fake(d)->pci = change;
        fake(d)->has_pci = true;
    }
    auto *fb = new FakeBackend;
    fb->cpu = cpu;
    fb->base.guid = &g_guid;
    // The whole CPU interface is copied and only the name, free and, optionally, graph_compute
    // entries are replaced. Every other call runs the CPU code on the CPU context set below.
    fb->base.iface = cpu->iface;
    fb->base.iface.get_name = backend_name;
    fb->base.iface.free = backend_free;
    if (env_is("KYO_TEST_FAKE_GPU_THROW", "compute")) fb->base.iface.graph_compute = throwing_compute;
    fb->base.device = d;
    // The copied CPU functions read this context, so it must be the CPU backend's own.
    fb->base.context = cpu->context;
    return &fb->base;
}

ggml_backend_buffer_t throwing_alloc(ggml_backend_buffer_type_t, size_t) {
    throw std::runtime_error("out of device memory");
}

ggml_backend_buffer_type g_throwing_buft;

bool env_is(const char *name, const char *value) {
    const char *v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// With KYO_TEST_FAKE_GPU_THROW=alloc, this returns a copy of the CPU buffer type whose
// alloc_buffer throws. The copy is rewritten from the CPU type on every call. Otherwise it returns
// the CPU buffer type itself.
ggml_backend_buffer_type_t dev_buffer_type(ggml_backend_dev_t) {
    if (!env_is("KYO_TEST_FAKE_GPU_THROW", "alloc")) return ggml_backend_cpu_buffer_type();
    g_throwing_buft = *ggml_backend_cpu_buffer_type();
    g_throwing_buft.iface.alloc_buffer = throwing_alloc;
    return &g_throwing_buft;
}
bool dev_supports_op(ggml_backend_dev_t, const ggml_tensor *) { return true; }
// Only the unmodified CPU buffer type counts as supported; the throwing copy has a different
// address and fails this check.
bool dev_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t buft) {
    return buft == ggml_backend_cpu_buffer_type();
}

const char *reg_name(ggml_backend_reg_t) { return "FakeVulkan"; }
// Count and lookup both read g_dev_objects: index i is the device named Vulkan<i>.
size_t reg_count(ggml_backend_reg_t) { return g_dev_objects.size(); }
ggml_backend_dev_t reg_get(ggml_backend_reg_t, size_t i) { return g_dev_objects[i].get(); }

ggml_backend_reg g_reg;

// Unset or empty KYO_TEST_FAKE_GPUS registers nothing. Otherwise each comma-separated item becomes
// one device. For example, "0000:01:00.0,-,," gives Vulkan0 with that id, Vulkan1 with no id, and
// Vulkan2 and Vulkan3 with empty ids (has_pci true, pci "").
void register_fake_gpus() {
    const char *list = std::getenv("KYO_TEST_FAKE_GPUS");
    if (!list || !*list) return;
    std::string s = list;
    size_t start = 0;
    for (;;) {
        const size_t comma = s.find(',', start);
        // With no further comma, substr runs to the end of the string, so the last item is taken
        // whole.
        const std::string id = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto dev = std::make_unique<FakeDevice>();
        dev->name = "Vulkan" + std::to_string(g_devices.size());
        dev->description = "test GPU " + std::to_string(g_devices.size());
        // Only the exact text "-" means no PCI id; an empty item still counts as having one.
        dev->has_pci = id != "-";
        if (dev->has_pci) dev->pci = id;
        g_devices.push_back(std::move(dev));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    g_reg.api_version = GGML_BACKEND_API_VERSION;
    // The last registry interface entry is left null.
    g_reg.iface = {reg_name, reg_count, reg_get, nullptr};
    g_reg.context = nullptr;
    for (auto &d : g_devices) {
        auto obj = std::make_unique<ggml_backend_device>();
        // Zeroing first leaves every device interface entry that is not assigned below null.
        std::memset(&obj->iface, 0, sizeof obj->iface);
        obj->iface.get_name = dev_name;
        obj->iface.get_description = dev_description;
        obj->iface.get_memory = dev_memory;
        obj->iface.get_type = dev_type;
        obj->iface.get_props = dev_props;
        obj->iface.init_backend = dev_init;
        obj->iface.get_buffer_type = dev_buffer_type;
        obj->iface.supports_op = dev_supports_op;
        obj->iface.supports_buft = dev_supports_buft;
        obj->reg = &g_reg;
        obj->context = d.get();
        g_dev_objects.push_back(std::move(obj));
    }
    // Registration comes after g_dev_objects is filled, because the registry reads reg_count and
    // reg_get.
    ggml_backend_register(&g_reg);
}

void quiet_log(ggml_log_level, const char *, void *) {}

}  // namespace

int main(int argc, char **argv) {
    // Registering touches the registry, which starts the Vulkan back end: keep its log quiet as the runner does.
    ggml_log_set(quiet_log, nullptr);
    // The fake devices must be in the registry before runner_main enumerates devices.
    register_fake_gpus();
    return runner_main(argc, argv);
}
