// A guest surface as the scene holds it: found by its global id, mapped for
// as long as the scene keeps it, and seen as a picture. Every read stays
// inside the surface's own memory, whatever the layer record claims.
#pragma once
#include <QImage>

#include <cstdint>
#include <memory>

struct tarvel_surface;

class SceneSurface {
  public:
    // The live surface of a global id; null when there is none.
    static std::shared_ptr<SceneSurface> lookup(uint32_t id);
    explicit SceneSurface(tarvel_surface *s);
    ~SceneSurface();
    SceneSurface(const SceneSurface &) = delete;
    SceneSurface &operator=(const SceneSurface &) = delete;

    uint32_t id() const { return id_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The buffer trailer behind the pixels, or null when the surface has no
    // room for one or is not 4 or 8 bytes an element.
    uint8_t *trailer() const;

    // The picture: an image over the surface's memory for the RGB formats,
    // a converted copy for YUV. opaque ignores the alpha channel. android
    // format and bgra are the record's hints for a surface whose own format
    // does not say. A null image when the format cannot be shown.
    QImage image(bool opaque, int32_t android_format, bool bgra);
    // The guest drew new pixels into the same surface.
    void changed() { converted_ = QImage(); }

  private:
    QImage yuv_image(int32_t android_format);
    QImage none(const char *why);

    tarvel_surface *s_;
    uint32_t id_;
    int width_, height_, bpe_;
    int64_t bpr_;
    uint32_t fourcc_;
    uint64_t alloc_;
    uint8_t *base_;
    QImage converted_;
    bool told_ = false;
};
