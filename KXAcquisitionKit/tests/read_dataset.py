# Reads an acquisition's dataset with tifffile, as a microscopist would, and prints what the tests
# compare with the station's truth: the series' shapes, every plane's metadata, the notes, and
# each page's pixels written to <out>/page<N>.raw.
import json
import sys
import xml.etree.ElementTree as ET

import tifffile

path, out = sys.argv[1], sys.argv[2]
with tifffile.TiffFile(path) as tif:
    ome = ET.fromstring(tif.pages[0].description)
    ns = {"o": "http://www.openmicroscopy.org/Schemas/OME/2016-06"}
    images = []
    for image in ome.findall("o:Image", ns):
        pixels = image.find("o:Pixels", ns)
        planes = [{k: p.get(k) for k in ("TheZ", "TheT", "DeltaT", "PositionX", "PositionY", "PositionZ")}
                  for p in pixels.findall("o:Plane", ns)]
        images.append({"id": image.get("ID"), "sizeX": int(pixels.get("SizeX")), "sizeY": int(pixels.get("SizeY")),
                       "sizeZ": int(pixels.get("SizeZ")), "sizeT": int(pixels.get("SizeT")),
                       "physicalSizeX": pixels.get("PhysicalSizeX"), "physicalSizeZ": pixels.get("PhysicalSizeZ"),
                       "planes": planes})
    notes = {m.get("K"): m.text for m in ome.iter("{%s}M" % ns["o"])}
    for i, page in enumerate(tif.pages):
        with open("%s/page%d.raw" % (out, i), "wb") as f:
            f.write(page.asarray().tobytes())
    print(json.dumps({"pages": len(tif.pages), "series": [list(s.shape) for s in tif.series],
                      "images": images, "notes": notes}))
