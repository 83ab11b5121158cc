"""Reads an OME-TIFF with tifffile and prints what the tests compare, as JSON: the OME-XML's
images (Pixels, Channel, TiffData and Plane attributes), each series' shape, each page's pixels
as a CRC-32, where the first directory lies, and whatever tifffile warned of."""
import json
import logging
import sys
import xml.etree.ElementTree as ElementTree
import zlib

import tifffile

OME = {"ome": "http://www.openmicroscopy.org/Schemas/OME/2016-06"}


class Collect(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def main(path):
    warnings = Collect()
    logging.getLogger("tifffile").addHandler(warnings)
    with tifffile.TiffFile(path) as tif:
        root = ElementTree.fromstring(tif.ome_metadata)
        images = []
        for image in root.findall("ome:Image", OME):
            pixels = image.find("ome:Pixels", OME)
            date = image.find("ome:AcquisitionDate", OME)
            images.append({
                "id": image.get("ID"),
                "name": image.get("Name"),
                "acquisitionDate": date.text if date is not None else None,
                "pixels": dict(pixels.attrib),
                "channels": [dict(c.attrib) for c in pixels.findall("ome:Channel", OME)],
                "tiffData": [dict(t.attrib) for t in pixels.findall("ome:TiffData", OME)],
                "planes": [dict(p.attrib) for p in pixels.findall("ome:Plane", OME)],
            })
        series = []
        for s in tif.series:
            data = s.asarray()
            series.append({"shape": list(data.shape), "axes": s.axes, "dtype": str(data.dtype)})
        pages = []
        for page in tif.pages:
            data = page.asarray()
            pages.append({
                "crc": zlib.crc32(data.tobytes()),
                "shape": list(data.shape),
                "compression": int(page.keyframe.compression),
                "tiled": bool(page.keyframe.is_tiled),
            })
        print(json.dumps({
            "bigtiff": bool(tif.is_bigtiff),
            "ome": bool(tif.is_ome),
            "firstDirectoryOffset": tif.pages.first.offset,
            "images": images,
            "series": series,
            "pages": pages,
            "warnings": warnings.messages,
        }))


if __name__ == "__main__":
    main(sys.argv[1])
