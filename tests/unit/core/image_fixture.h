#pragma once
// A test image type and images for the registry and downloader tests.
#include <map>
#include <string>
#include <vector>
#include "core/image.h"

namespace tarn {

// Accepts contents starting "TESTIMG" (and scripts, so the embedded image can be
// selected). Its exec logs "<name> at <working URI>", replaces the image with the one
// named by "replace=<name>" and returns the number after "status=".
extern const image_type test_image_type;
extern std::vector<std::string> test_image_log;
extern int test_replace_result;

// Everything printed to the consoles.
extern std::string test_console_output;

// "testimg:/<name>" delivers the contents test_image_sources gives that name on its
// first step and closes; a name with no contents never delivers anything. Every name
// opened is added to test_image_opened.
extern std::map<std::string, std::string> test_image_sources;
extern std::vector<std::string> test_image_opened;

// An unregistered image with a copy of `contents` in user memory.
image* make_test_image(const char* name, const char* contents);

} // namespace tarn
