// A guest file mapped shared into the display app: the layer list, the frame
// buffer file. Any guest process that may write such a file can cut it short
// while it is mapped (a composer that starts again, or one that means harm),
// and the next access to a page past its new end would end the app with
// SIGBUS. Every mapping made here is known to the app's bus error handler,
// which puts zero pages in the mapping's place and marks it cut: the access
// goes on and reads zeros, and the mapping's owner, who looks at cut() after
// each pass over the memory, refuses what it read and maps the file again
// once it is whole.
#pragma once
#include <cstddef>
#include <cstdint>

class GuestMapping {
  public:
    GuestMapping() = default;
    ~GuestMapping();
    GuestMapping(const GuestMapping &) = delete;
    GuestMapping &operator=(const GuestMapping &) = delete;

    // Maps len bytes of fd shared, readable and writable (what was mapped
    // before goes); false when it cannot be mapped or no more mappings can
    // be watched.
    bool map(int fd, size_t len);
    void unmap();
    uint8_t *data() const { return addr_; }
    size_t size() const { return len_; }
    // The file was cut under the mapping since it was made: what was read
    // from it since then is zeros, and what was written went nowhere.
    bool cut() const;

  private:
    int slot_ = -1;
    uint8_t *addr_ = nullptr;
    size_t len_ = 0;
};
