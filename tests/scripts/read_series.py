"""Opens each field series named on the command line with VTK's reader and checks the
potential of the plate capacitor: 1 V on the plate at x = 0, 0 V at x = 0.01 m, linear between."""
import json
import os
import sys

import numpy
from vtkmodules.vtkIOXML import vtkXMLPartitionedDataSetCollectionReader
from vtkmodules.util.numpy_support import vtk_to_numpy

for series in sys.argv[1:]:
    with open(series) as f:
        files = json.load(f)["files"]
    reader = vtkXMLPartitionedDataSetCollectionReader()
    reader.SetFileName(os.path.join(os.path.dirname(series), files[-1]["name"]))
    reader.Update()
    collection = reader.GetOutput()
    points = 0
    for block in range(collection.GetNumberOfPartitionedDataSets()):
        pieces = collection.GetPartitionedDataSet(block)
        for k in range(pieces.GetNumberOfPartitions()):
            grid = pieces.GetPartition(k)
            x = vtk_to_numpy(grid.GetPoints().GetData())[:, 0]
            phi = vtk_to_numpy(grid.GetPointData().GetArray("Electric Potential"))
            numpy.testing.assert_allclose(phi, 1.0 - x / 0.01, atol=1e-9, err_msg=series)
            points += len(x)
    if points == 0:
        sys.exit(f"{series}: no points")
    print(f"{series}: {points} points")
