# The version of a release: of the packer (`korbix-pack --version`) and of
# the launcher it ships (a KORBIX_LAUNCHER resource, which `info` shows).
set(KORBIX_PACK_VERSION "1.0.0")
