// The parameter record built here from the extended definition, filled,
// copied and restored by libkyo-runtime-c-common: both added fields and their
// neighbours must land where this program reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "arg.h"
#include "common.h"

namespace {

// Puts the program name and "-m model.gguf" in front of the options, so each case parses as a full
// command line that names a model. The argv pointers point into args' own strings, which live
// until the call returns. The completion example is the default; a test passes another to see
// which options that example knows.
bool parse(common_params & params, std::vector<std::string> args, llama_example ex = LLAMA_EXAMPLE_COMPLETION) {
    args.insert(args.begin(), {"llama-test", "-m", "model.gguf"});
    std::vector<char *> argv;
    for (auto & a : args) argv.push_back(a.data());
    return common_params_parse(int(argv.size()), argv.data(), params, ex, nullptr);
}

class Params : public ::testing::Test {
  protected:
    // Runs before each test. It points the back-end search at the test back end with one GPU, and
    // writes the prompt file anew, so "-f" always reads the same text.
    void SetUp() override {
        // the test back end with one GPU at 0000:03:00.0, loaded by the choice
        setenv("GGML_BACKEND_PATH", KYO_FAKE_VULKAN, 1);
        setenv("KYO_TEST_FAKE_GPUS", "0000:03:00.0", 1);
        std::ofstream(prompt_path) << "from a file\n";
    }
    // Built when the fixture is constructed, before SetUp writes to it, under gtest's temporary
    // directory.
    std::string prompt_path = ::testing::TempDir() + "llm-params-prompt.txt";
};

TEST_F(Params, ChatMessagesFileBetweenPromptFileAndPromptCache) {
    common_params p;
    // Set false first, so that the later check shows that --chat-messages-file itself turns jinja
    // on.
    p.use_jinja = false;
    ASSERT_TRUE(parse(p, {"-f", prompt_path, "--chat-messages-file", "m.json", "--prompt-cache", "cache.bin"}));
    EXPECT_EQ(p.prompt_file, prompt_path);
    EXPECT_EQ(p.prompt, "from a file");
    EXPECT_EQ(p.chat_messages_file, "m.json");
    EXPECT_EQ(p.path_prompt_cache, "cache.bin");
    EXPECT_TRUE(p.use_jinja);
    // With no --device-pci-id given, the chosen id stays empty.
    EXPECT_TRUE(p.device_pci_id.empty());
}

TEST_F(Params, NoJinjaOrder) {
    struct Case { std::vector<std::string> args; bool jinja; };
    // The later of --chat-messages-file and --no-jinja wins, and giving the file twice keeps jinja
    // on. The failure message prints args[0] and args[2], so each case needs at least three
    // arguments.
    const Case cases[] = {
        {{"--chat-messages-file", "a.json", "--no-jinja"}, false},
        {{"--no-jinja", "--chat-messages-file", "a.json"}, true},
        {{"--chat-messages-file", "a.json", "--chat-messages-file", "b.json"}, true},
    };
    for (const auto & c : cases) {
        common_params p;
        ASSERT_TRUE(parse(p, c.args));
        EXPECT_EQ(p.use_jinja, c.jinja) << c.args[0] << " " << c.args[2];
        EXPECT_FALSE(p.chat_messages_file.empty());
    }
}

TEST_F(Params, ChosenGpuBesideItsNeighbours) {
    common_params p;
    ASSERT_TRUE(parse(p, {"--device-pci-id", "0000:03:00.0", "-ngl", "7", "--main-gpu", "0"}));
    EXPECT_EQ(p.device_pci_id, "0000:03:00.0");
    // The chosen device followed by a nullptr end, the shape of a device list.
    ASSERT_EQ(p.devices.size(), 2u);
    EXPECT_STREQ(ggml_backend_dev_name(p.devices[0]), "Vulkan0");
    EXPECT_EQ(p.devices[1], nullptr);
    EXPECT_EQ(p.n_gpu_layers, 7);
    // copied here and destroyed in the library's own copy of the record
    common_params copy = p;
    EXPECT_EQ(copy.device_pci_id, "0000:03:00.0");
    EXPECT_EQ(copy.devices, p.devices);
}

TEST_F(Params, FailedParseRestoresTheWholeRecord) {
    common_params p;
    p.device_pci_id.clear();
    p.chat_messages_file = "kept.json";
    p.n_ctx = 1234;
    p.prompt = "kept prompt";
    testing::internal::CaptureStderr();
    // Only 0000:03:00.0 is faked, so the id 0000:09:00.0 fails the parse. Every option parsed
    // before it in the same line (prompt, context size, chat file) must fall back to the value set
    // beforehand.
    EXPECT_FALSE(parse(p, {"-p", "new", "-c", "64", "--chat-messages-file", "x.json", "--device-pci-id", "0000:09:00.0"}));
    const std::string err = testing::internal::GetCapturedStderr();
    // the last line (ggml may log the loading of a back end before it)
    const std::string msg = "selected Vulkan PCI device is missing or ambiguous\n";
    EXPECT_TRUE(err == msg || err.ends_with("\n" + msg)) << err;
    EXPECT_EQ(p.chat_messages_file, "kept.json");
    EXPECT_EQ(p.prompt, "kept prompt");
    EXPECT_EQ(p.n_ctx, 1234);
    EXPECT_TRUE(p.device_pci_id.empty());
    EXPECT_TRUE(p.devices.empty());
}

TEST_F(Params, ServerAndCliDoNotKnowTheChatOption) {
    for (llama_example ex : {LLAMA_EXAMPLE_SERVER, LLAMA_EXAMPLE_CLI}) {
        common_params p;
        testing::internal::CaptureStderr();
        // The server and CLI examples reject the option as an invalid argument and leave the field
        // empty.
        EXPECT_FALSE(parse(p, {"--chat-messages-file", "a.json"}, ex));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid argument: --chat-messages-file"),
                  std::string::npos);
        EXPECT_TRUE(p.chat_messages_file.empty());
    }
}

}  // namespace
