// A process-like setting for command-line tests: a global record with its
// first settings record, an error stream that can be read back, and a
// library feature set the test chooses.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cmdline/args.h"
#include "core/settings.h"
#include "help/help.h"

namespace cmdline_test {

using namespace zarntool;

constexpr int kAllFeatures = 0x7fffffff;

class CmdlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    errors_ = open_memstream(&error_text_, &error_size_);
    global.errors = errors_;
    global.chain = std::make_unique<TransferSettings>();
    global.first = global.last = global.chain.get();
    global.handle = zarn_easy_init();
    global.first->handle = global.handle;
    global.first->global = &global;
    saved_info_ = zarninfo;
    info_.features = kAllFeatures;
    zarninfo = &info_;
    scratch_ = std::filesystem::temp_directory_path() /
               ("zarn-cmdline-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(scratch_);
  }

  void TearDown() override {
    config_free(global);
    if (global.errors_opened && global.errors) fclose(global.errors);
    zarn_easy_cleanup(global.handle);
    fclose(errors_);
    free(error_text_);
    zarninfo = saved_info_;
    std::filesystem::remove_all(scratch_);
  }

  void set_features(int features) { info_.features = features; }

  // Everything written to the error stream so far.
  std::string messages() {
    fflush(errors_);
    return std::string(error_text_, error_size_);
  }

  // Runs the argument loop over words (the program name is added).
  int parse(const std::vector<std::string>& words) {
    store_words(words);
    return parse_args(global, static_cast<int>(argv_.size()), argv_.data());
  }

  // Applies one option word with an optional following word.
  ArgResult option(const std::string& word, const char* next = nullptr) {
    store_words({word, next ? next : ""});
    bool used = false;
    return getparameter(argv_[1], next ? argv_[2] : nullptr, used, global, *global.last);
  }

  // The words last handed to parse() or option(), as they are now.
  std::string word(size_t index) const { return argv_.at(index + 1); }

  TransferSettings& s() { return *global.last; }

  std::string write_file(const std::string& name, const std::string& bytes) {
    std::filesystem::path path = scratch_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::filesystem::path scratch() const { return scratch_; }

  GlobalSettings global;

 private:
  void store_words(const std::vector<std::string>& words) {
    storage_.clear();
    argv_.clear();
    storage_.push_back(std::vector<char>{'z', 'a', 'r', 'n', '\0'});
    for (const std::string& w : words) storage_.emplace_back(w.begin(), w.end()), storage_.back().push_back('\0');
    for (auto& w : storage_) argv_.push_back(w.data());
  }

  FILE* errors_ = nullptr;
  char* error_text_ = nullptr;
  size_t error_size_ = 0;
  zarn_version_info_data info_{};
  zarn_version_info_data* saved_info_ = nullptr;
  std::vector<std::vector<char>> storage_;
  std::vector<char*> argv_;
  std::filesystem::path scratch_;
};

// The URLs of a record's entries, in order.
inline std::vector<std::string> urls(const TransferSettings& settings) {
  std::vector<std::string> out;
  for (const Getout* e = settings.url_entries.get(); e; e = e->next.get())
    out.push_back(e->url.value_or("<none>"));
  return out;
}

inline std::vector<std::string> list_items(const SList& list) {
  std::vector<std::string> out;
  for (const zarn_slist* item = list.get(); item; item = item->next) out.push_back(item->data);
  return out;
}

}  // namespace cmdline_test
