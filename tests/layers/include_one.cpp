// A source of no folder that includes one header, named by the build
// (LAYER_HEADER), with what one library gives its users and nothing more:
// the build's checks that a header outside that library's layers is not
// found.
#include LAYER_HEADER
