// The host's code-signature registry (F_ADDSIGS on the target host): a
// signature blob is offered for an open file, and the host accepts it or says
// why not. This host enforces no signatures on executable mappings; the
// registry gives the same answers, checking the blob against the file's pages.
#pragma once
#include <cstddef>
#include <cstdint>

// 0 when the blob (the "tarvel.codesig" attribute after its 24-byte header) is
// a valid signature of the file open at fd, else the host errno: EINVAL for a
// malformed blob, EPERM for pages that do not match, a read error as it came.
int tarvel_addsigs(int fd, const void *blob, size_t len);
