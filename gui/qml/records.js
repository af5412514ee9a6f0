.pragma library
// A record the window passes on unchanged (a space plan, a run's status
// lines) read by field name: a missing field reads as empty or false, so
// `({})` is the empty record.

function text(record, name) {
    const value = record ? record[name] : undefined
    return value === undefined || value === null ? "" : String(value)
}

function flag(record, name) {
    return !!record && record[name] === true
}

function number(record, name) {
    const value = record ? Number(record[name]) : 0
    return isFinite(value) ? value : 0
}
