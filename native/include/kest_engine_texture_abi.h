/* Our declarations of the Flutter desktop engine's external-texture C
 * interface, written from its documented behaviour: the structures a
 * pixel-buffer texture is registered with and the three registrar functions
 * the library takes from the already loaded engine at run time. The layouts
 * must match the engine's byte for byte. */
#ifndef KEST_ENGINE_TEXTURE_ABI_H
#define KEST_ENGINE_TEXTURE_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The engine's texture registrar, opaque to us. */
typedef struct KestEngineTextureRegistrar* KestEngineTextureRegistrarRef;

/* Kinds of external texture. */
typedef enum {
    KEST_ENGINE_PIXEL_BUFFER_TEXTURE = 0,
    KEST_ENGINE_GPU_SURFACE_TEXTURE = 1
} KestEngineTextureType;

/* One frame handed to the engine: `buffer` holds width * height * 4 bytes of
 * RGBA. The engine calls `release_callback(release_context)` once it no
 * longer reads `buffer`. */
typedef struct {
    const uint8_t* buffer;
    size_t width;
    size_t height;
    void (*release_callback)(void* release_context);
    void* release_context;
} KestEnginePixelBuffer;

/* Called on the engine's raster thread for each frame it draws; width and
 * height are the size the engine would like. */
typedef const KestEnginePixelBuffer* (*KestEnginePixelBufferCallback)(size_t width, size_t height,
                                                                     void* user_data);

typedef struct {
    KestEnginePixelBufferCallback callback;
    void* user_data;
} KestEnginePixelBufferTextureConfig;

/* The GPU-surface variant; declared so that the union below has the engine's
 * size. This library registers pixel-buffer textures only. */
typedef struct {
    size_t struct_size;
    int32_t type;
    const void* (*callback)(size_t width, size_t height, void* user_data);
    void* user_data;
} KestEngineGpuSurfaceTextureConfig;

typedef struct {
    KestEngineTextureType type;
    union {
        KestEnginePixelBufferTextureConfig pixel_buffer_config;
        KestEngineGpuSurfaceTextureConfig gpu_surface_config;
    };
} KestEngineTextureInfo;

/* Returns the new texture's id, or a value of 0 or less on failure. */
typedef int64_t (*KestEngineRegisterExternalTextureFn)(KestEngineTextureRegistrarRef registrar,
                                                      const KestEngineTextureInfo* info);

/* Unregisters asynchronously; `callback(user_data)` (may be null) runs once
 * the engine will make no further pixel-buffer request for the texture. */
typedef void (*KestEngineUnregisterExternalTextureFn)(KestEngineTextureRegistrarRef registrar, int64_t texture_id,
                                                     void (*callback)(void* user_data), void* user_data);

/* Tells the engine that a new frame can be pulled. */
typedef bool (*KestEngineMarkExternalTextureFrameAvailableFn)(KestEngineTextureRegistrarRef registrar,
                                                             int64_t texture_id);

#define KEST_ENGINE_REGISTER_EXTERNAL_TEXTURE_SYMBOL "FlutterDesktopTextureRegistrarRegisterExternalTexture"
#define KEST_ENGINE_UNREGISTER_EXTERNAL_TEXTURE_SYMBOL "FlutterDesktopTextureRegistrarUnregisterExternalTexture"
#define KEST_ENGINE_MARK_FRAME_AVAILABLE_SYMBOL "FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable"

#ifdef __cplusplus
}
#endif

#endif /* KEST_ENGINE_TEXTURE_ABI_H */
