// Order intake: the drains, the pasted import and the historical review. (Placeholder until built.)
export function startOrderIntake() {}
