// xsd:dateTime as seconds since 1970-01-01 00:00:00 UTC, read and written by
// serialisers of our own (lib/WebService/DateTime.cpp).
extern typedef long long xsd__dateTime;
