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
// The same answers for the file mapped whole at view, size bytes (its size
// when it was mapped): its pages are read through that mapping, so that they
// come in once for the mapping and the check together. A page of the file cut
// off since it was mapped faults with SIGBUS, as any read of it would.
int tarvel_addsigs_mapped(const void *view, uint64_t size, const void *blob, size_t len);
