# Reads a Prometheus text exposition with the reference parser (python3-prometheus-client) and
# prints each sample on a line of its own, `name{label="value",...} value`, labels in name order,
# whole numbers without a fraction. A text the parser refuses ends this with an error.
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as exposition:
    families = list(text_string_to_metric_families(exposition.read()))
for family in families:
    for sample in family.samples:
        labels = ",".join(f'{name}="{value}"' for name, value in sorted(sample.labels.items()))
        value = sample.value
        shown = str(int(value)) if float(value).is_integer() else repr(value)
        print(f"{family.type} {sample.name}{{{labels}}} {shown}")
