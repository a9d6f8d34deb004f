"""The OTLP messages of the /tempo trace replies, for real protobuf decoding in the suites.

The OTLP definitions come from the opentelemetry-proto package. The two wrappers that API puts
around them are declared here from their field numbers, into protobuf's own descriptor pool, so
that both the wire decoder and `json_format.Parse` (which refuses unknown fields) read them:

    Trace             batches = 1 (repeated ResourceSpans): the v1 body, wire-identical to
                      TracesData, whose JSON names the list `batches`
    TraceByIDResponse trace = 1 (TracesData), status = 3 (PartialStatus), message = 4: the v2 body
"""

from __future__ import annotations

import functools

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory
from opentelemetry.proto.trace.v1 import trace_pb2

TracesData = trace_pb2.TracesData
_PACKAGE = "tempo_replies"


@functools.cache
def _classes():
    F = descriptor_pb2.FieldDescriptorProto
    file = descriptor_pb2.FileDescriptorProto(
        name="tempo_replies.proto", package=_PACKAGE, syntax="proto3",
        dependency=[trace_pb2.DESCRIPTOR.name])
    status = file.enum_type.add(name="PartialStatus")
    status.value.add(name="COMPLETE", number=0)
    status.value.add(name="PARTIAL", number=1)
    trace = file.message_type.add(name="Trace")
    trace.field.add(name="batches", number=1, label=F.LABEL_REPEATED, type=F.TYPE_MESSAGE,
                    type_name=".opentelemetry.proto.trace.v1.ResourceSpans")
    by_id = file.message_type.add(name="TraceByIDResponse")
    by_id.field.add(name="trace", number=1, label=F.LABEL_OPTIONAL, type=F.TYPE_MESSAGE,
                    type_name=".opentelemetry.proto.trace.v1.TracesData")
    by_id.field.add(name="status", number=3, label=F.LABEL_OPTIONAL, type=F.TYPE_ENUM,
                    type_name=f".{_PACKAGE}.PartialStatus")
    by_id.field.add(name="message", number=4, label=F.LABEL_OPTIONAL, type=F.TYPE_STRING)
    pool = descriptor_pool.Default()
    try:
        pool.FindFileByName(file.name)
    except KeyError:
        pool.Add(file)
    return (message_factory.GetMessageClass(pool.FindMessageTypeByName(f"{_PACKAGE}.Trace")),
            message_factory.GetMessageClass(
                pool.FindMessageTypeByName(f"{_PACKAGE}.TraceByIDResponse")))


def parse_v1(body: bytes, json_form: bool):
    """The v1 reply as TracesData (its `batches` read as `resourceSpans`)."""
    if json_form:
        trace = json_format.Parse(body, _classes()[0]())
        return TracesData(resource_spans=trace.batches)
    return TracesData.FromString(body)


def parse_v2(body: bytes, json_form: bool):
    """The v2 reply as TraceByIDResponse."""
    cls = _classes()[1]
    return json_format.Parse(body, cls()) if json_form else cls.FromString(body)


@functools.cache
def _metrics_classes():
    """The metrics replies, from the field names the data source decodes them by: QueryRangeResponse
    {series: [TimeSeries {labels, samples: [{timestampMs, value}], exemplars, promLabels}], status,
    message} and QueryInstantResponse {series: [{labels, value, promLabels}], status, message}.
    Labels are OTLP KeyValues; `metrics` is left out, since no reply carries it."""
    from opentelemetry.proto.common.v1 import common_pb2

    F = descriptor_pb2.FieldDescriptorProto
    package = "tempo_metrics_replies"
    file = descriptor_pb2.FileDescriptorProto(
        name="tempo_metrics_replies.proto", package=package, syntax="proto3",
        dependency=[common_pb2.DESCRIPTOR.name])
    key_value = ".opentelemetry.proto.common.v1.KeyValue"

    def message(name, *fields):
        m = file.message_type.add(name=name)
        for number, (field, kind, repeated, type_name) in enumerate(fields, start=1):
            m.field.add(name=field, json_name=field, number=number, type=kind, type_name=type_name,
                        label=F.LABEL_REPEATED if repeated else F.LABEL_OPTIONAL)

    message("Sample", ("timestampMs", F.TYPE_INT64, False, None), ("value", F.TYPE_DOUBLE, False, None))
    message("Exemplar", ("labels", F.TYPE_MESSAGE, True, key_value),
            ("value", F.TYPE_DOUBLE, False, None), ("timestampMs", F.TYPE_INT64, False, None))
    message("TimeSeries", ("labels", F.TYPE_MESSAGE, True, key_value),
            ("samples", F.TYPE_MESSAGE, True, f".{package}.Sample"),
            ("exemplars", F.TYPE_MESSAGE, True, f".{package}.Exemplar"),
            ("promLabels", F.TYPE_STRING, False, None))
    message("InstantSeries", ("labels", F.TYPE_MESSAGE, True, key_value),
            ("value", F.TYPE_DOUBLE, False, None), ("promLabels", F.TYPE_STRING, False, None))
    for reply, series in (("QueryRangeResponse", "TimeSeries"),
                          ("QueryInstantResponse", "InstantSeries")):
        message(reply, ("series", F.TYPE_MESSAGE, True, f".{package}.{series}"),
                ("status", F.TYPE_STRING, False, None), ("message", F.TYPE_STRING, False, None))
    for m in file.message_type:
        for f in m.field:
            if not f.type_name:
                f.ClearField("type_name")
    pool = descriptor_pool.Default()
    try:
        pool.FindFileByName(file.name)
    except KeyError:
        pool.Add(file)
    return tuple(message_factory.GetMessageClass(pool.FindMessageTypeByName(f"{package}.{name}"))
                 for name in ("QueryRangeResponse", "QueryInstantResponse"))


def parse_metrics(body: bytes, instant: bool):
    """A metrics reply's JSON read by protobuf's parser, which refuses a key it does not know."""
    return json_format.Parse(body, _metrics_classes()[1 if instant else 0]())
