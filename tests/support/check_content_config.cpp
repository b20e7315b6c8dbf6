// The test launcher's configuration with every start checking every
// file's content, as a payload packed with `--check content` asks: the
// configuration module as it is, with only that answer replaced.
#define config_check_content config_check_content_as_stored
#include "launcher/config.cpp"
#undef config_check_content

bool config_check_content() { return true; }
