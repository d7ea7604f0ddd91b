/* Gathers Tarn's link-time tables, sorted by section name, into one read-only output
 * section, kept whatever garbage collection does. */
SECTIONS
{
	.tarn_tables : {
		KEEP(*(SORT_BY_NAME(.tbl.*)))
	}
}
INSERT AFTER .data.rel.ro;
