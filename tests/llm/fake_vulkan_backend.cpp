// Test-only ggml back end, loaded through GGML_BACKEND_PATH: registers
// Vulkan-named GPU devices that report chosen PCI ids and compute on the CPU.
//
// KYO_TEST_FAKE_GPUS: comma-separated devices, each "[NAME=]PCI[/igpu]":
//   NAME defaults to Vulkan<n> (n counting the devices), PCI "-" reports no id,
//   "/igpu" makes the device an integrated GPU.
// KYO_TEST_FAKE_GPU_UPPER_AFTER_INIT=1: a started device then reports its id
//   in upper case.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend-impl.h"
#include "ggml-backend.h"

namespace {

struct FakeDevice {
    std::string name, description, pci;
    bool has_pci = false;
    bool igpu = false;
    ggml_backend_device dev{};
    ggml_backend_buffer_type buft{};
};

std::vector<std::unique_ptr<FakeDevice>> g_devices;
ggml_backend_reg g_reg;
ggml_backend_reg g_empty_reg;  // answers any later load of this library

ggml_guid g_guid = {0x6b, 0x79, 0x6f, 0x2d, 0x6c, 0x6c, 0x6d, 0x2d, 0x66, 0x61, 0x6b, 0x65, 0x00, 0x00, 0x00, 0x02};

FakeDevice *fake(ggml_backend_dev_t d) { return static_cast<FakeDevice *>(d->context); }

// The CPU back end through the registry: it may itself be a library loaded at
// run time, whose functions this one cannot link.
ggml_backend_dev_t cpu_device() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU); }

struct FakeBackend {
    ggml_backend base;
    ggml_backend_t cpu;
};

const char *backend_name(ggml_backend_t b) { return fake(b->device)->name.c_str(); }
void backend_free(ggml_backend_t b) {
    auto *fb = reinterpret_cast<FakeBackend *>(b);
    ggml_backend_free(fb->cpu);
    delete fb;
}

const char *dev_name(ggml_backend_dev_t d) { return fake(d)->name.c_str(); }
const char *dev_description(ggml_backend_dev_t d) { return fake(d)->description.c_str(); }
void dev_memory(ggml_backend_dev_t, size_t *free, size_t *total) {
    *free = size_t(4) << 30;
    *total = size_t(4) << 30;
}
enum ggml_backend_dev_type dev_type(ggml_backend_dev_t d) {
    return fake(d)->igpu ? GGML_BACKEND_DEVICE_TYPE_IGPU : GGML_BACKEND_DEVICE_TYPE_GPU;
}
void dev_props(ggml_backend_dev_t d, ggml_backend_dev_props *p) {
    p->name = dev_name(d);
    p->description = dev_description(d);
    dev_memory(d, &p->memory_free, &p->memory_total);
    p->type = dev_type(d);
    p->device_id = fake(d)->has_pci ? fake(d)->pci.c_str() : nullptr;
    p->caps = {false, false, false, false};
}

ggml_backend_t dev_init(ggml_backend_dev_t d, const char *) {
    ggml_backend_dev_t cpu_dev = cpu_device();
    ggml_backend_t cpu = cpu_dev ? ggml_backend_dev_init(cpu_dev, nullptr) : nullptr;
    if (!cpu) return nullptr;
    const char *upper = std::getenv("KYO_TEST_FAKE_GPU_UPPER_AFTER_INIT");
    if (upper && std::strcmp(upper, "1") == 0) {
        for (char &c : fake(d)->pci) c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    auto *fb = new FakeBackend;
    fb->cpu = cpu;
    fb->base.guid = &g_guid;
    fb->base.iface = cpu->iface;
    fb->base.iface.get_name = backend_name;
    fb->base.iface.free = backend_free;
    fb->base.device = d;
    fb->base.context = cpu->context;
    return &fb->base;
}

const char *buft_name(ggml_backend_buffer_type_t b) { return fake(b->device)->name.c_str(); }
ggml_backend_buffer_type_t dev_buffer_type(ggml_backend_dev_t d) { return &fake(d)->buft; }
bool dev_supports_op(ggml_backend_dev_t, const ggml_tensor *) { return true; }
bool dev_supports_buft(ggml_backend_dev_t d, ggml_backend_buffer_type_t buft) { return buft == &fake(d)->buft; }

// llama.cpp sets the thread count of every back end that offers this
void set_n_threads(ggml_backend_t b, int n) {
    auto *set = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu_device()), "ggml_backend_set_n_threads"));
    if (set) set(reinterpret_cast<FakeBackend *>(b)->cpu, n);
}

const char *reg_name(ggml_backend_reg_t) { return "FakeVulkan"; }
void *reg_proc_address(ggml_backend_reg_t, const char *name) {
    return std::strcmp(name, "ggml_backend_set_n_threads") == 0 ? reinterpret_cast<void *>(set_n_threads) : nullptr;
}
size_t reg_count(ggml_backend_reg_t r) { return r == &g_reg ? g_devices.size() : 0; }
ggml_backend_dev_t reg_get(ggml_backend_reg_t, size_t i) { return &g_devices[i]->dev; }

void add_device(const std::string &entry) {
    auto d = std::make_unique<FakeDevice>();
    std::string spec = entry;
    const size_t slash = spec.rfind("/igpu");
    if (slash != std::string::npos && slash + 5 == spec.size()) {
        d->igpu = true;
        spec.resize(slash);
    }
    const size_t eq = spec.find('=');
    d->name = eq == std::string::npos ? "Vulkan" + std::to_string(g_devices.size()) : spec.substr(0, eq);
    const std::string pci = eq == std::string::npos ? spec : spec.substr(eq + 1);
    d->has_pci = pci != "-";
    if (d->has_pci) d->pci = pci;
    d->description = "test GPU " + std::to_string(g_devices.size());
    // CPU memory, but not a host buffer type: llama.cpp then places the
    // weights in buffers of this device rather than in the CPU's mapped file
    d->buft = *ggml_backend_dev_buffer_type(cpu_device());
    d->buft.iface.is_host = nullptr;
    d->buft.iface.get_name = buft_name;  // llama.cpp tells buffer types apart by name
    d->buft.device = &d->dev;
    d->dev.iface = {};
    d->dev.iface.get_name = dev_name;
    d->dev.iface.get_description = dev_description;
    d->dev.iface.get_memory = dev_memory;
    d->dev.iface.get_type = dev_type;
    d->dev.iface.get_props = dev_props;
    d->dev.iface.init_backend = dev_init;
    d->dev.iface.get_buffer_type = dev_buffer_type;
    d->dev.iface.supports_op = dev_supports_op;
    d->dev.iface.supports_buft = dev_supports_buft;
    d->dev.reg = &g_reg;
    d->dev.context = d.get();
    g_devices.push_back(std::move(d));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ggml_backend_reg_t ggml_backend_init(void) {
    static bool loaded = false;
    g_empty_reg.api_version = GGML_BACKEND_API_VERSION;
    g_empty_reg.iface = {reg_name, reg_count, reg_get, nullptr};
    if (loaded) return &g_empty_reg;
    loaded = true;
    if (const char *list = std::getenv("KYO_TEST_FAKE_GPUS")) {
        std::string s = list;
        size_t start = 0;
        while (!s.empty()) {
            const size_t comma = s.find(',', start);
            add_device(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    g_reg.api_version = GGML_BACKEND_API_VERSION;
    g_reg.iface = {reg_name, reg_count, reg_get, reg_proc_address};
    g_reg.context = nullptr;
    return &g_reg;
}
