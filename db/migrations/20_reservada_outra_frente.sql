-- Number kept for a change made elsewhere at the same time; replaced when the branches meet.
SELECT 1;
