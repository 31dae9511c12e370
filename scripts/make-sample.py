#!/usr/bin/python3
"""Writes data/sample.dcm: a small Secondary Capture image (32x32, 8-bit grey gradient)
made for the demo and the tests. UIDs are fixed 2.25 (UUID-derived) values. Run: /usr/bin/python3 scripts/make-sample.py"""
import os
import sys

from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "data", "sample.dcm")

meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
meta.MediaStorageSOPInstanceUID = "2.25.147690575261191362639712883015168192369"
meta.TransferSyntaxUID = ExplicitVRLittleEndian
meta.ImplementationClassUID = "2.25.147690575261191362639712883015168192368"

ds = Dataset()
ds.file_meta = meta
ds.SOPClassUID = meta.MediaStorageSOPClassUID
ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
ds.StudyDate = "20261222"
ds.Modality = "OT"
ds.ConversionType = "WSD"
ds.PatientName = "DEMO^SAMPLE"
ds.PatientID = "0001234567"
ds.StudyInstanceUID = "2.25.147690575261191362639712883015168192370"
ds.SeriesInstanceUID = "2.25.147690575261191362639712883015168192371"
ds.StudyID = "1"
ds.SeriesNumber = "1"
ds.InstanceNumber = "1"
code = Dataset()
code.CodeValue = "T-D1100"
code.CodingSchemeDesignator = "SRT"
code.CodeMeaning = "Head"
ds.AnatomicRegionSequence = Sequence([code])
ds.SamplesPerPixel = 1
ds.PhotometricInterpretation = "MONOCHROME2"
ds.Rows = 32
ds.Columns = 32
ds.BitsAllocated = 8
ds.BitsStored = 8
ds.HighBit = 7
ds.PixelRepresentation = 0
ds.PixelData = bytes((x * 8 + y * 4) & 0xFF for y in range(32) for x in range(32))
ds.save_as(out, write_like_original=False)
