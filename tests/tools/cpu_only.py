"""The environment of a program run that is not about Vulkan: no Vulkan
device (GGML_VK_VISIBLE_DEVICES empty), and no Vulkan driver loaded either
(the Vulkan loader skips every driver), so that ggml's Vulkan back end finds
no device without starting llvmpipe, which is most of the work of a run on a
tiny model. The programs run on the CPU back end as with no device alone."""
import os

NO_VULKAN = {"GGML_VK_VISIBLE_DEVICES": "", "VK_LOADER_DRIVERS_DISABLE": "*"}


def cpu_only(**more):
    """This process's environment without Vulkan, with more settings."""
    return dict(os.environ, **NO_VULKAN, **more)
